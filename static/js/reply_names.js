// The names of a reply's Regenerate and "Save as note" buttons after its place in the
// conversation ("Regenerate reply 3"), shared by view.js's naming and reply_actions.js, which
// draws the buttons again once a reply is complete.

export function nameReplyActions(article, number) {
  article.querySelector('.who button.regenerate')?.setAttribute('aria-label',
    `Regenerate reply ${number}`);
  article.querySelector('.who button.save-note')?.setAttribute('aria-label',
    `Save reply ${number} as a note`);
}
