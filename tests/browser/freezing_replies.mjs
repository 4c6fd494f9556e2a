// Replies that froze the page for seconds to minutes when the page typeset them itself. The page
// never runs highlight.js or KaTeX itself (they run in a worker that is ended when a job runs
// away), so drawing any of them is a short task. Used by the study-page test, which checks what
// the page shows for them, and by bench/page/freezing_replies.mjs, which times the page's longest
// task while it draws them.
export const FREEZING_REPLIES = [
  ['an 8,000-character block that is slow to detect a language in',
    `\`\`\`\n${'[a](b '.repeat(1333)}\n\`\`\``],
  ['a 4,800-character block of the same', `\`\`\`\n${'[a](b '.repeat(800)}\n\`\`\``],
  ['a macro that expands into 40,000 symbols',
    `$\\def\\x{${'4'.repeat(40)}}${'\\x'.repeat(1000)}$`],
  ['a macro with a 100-character body', `$\\def\\x{${'x'.repeat(100)}}${'\\x'.repeat(1000)}$`],
  ['deeply nested braces', `$${'{'.repeat(2400)}x${'}'.repeat(2400)}$ and then $y^2$`],
  ['a formula too long to typeset', `$${'x+'.repeat(3000)}x$`],
];
