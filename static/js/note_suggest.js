// What the "Save as note" form starts with: the title (the reply's first heading, else its first
// words), the folder (the last one a note of this conversation went to, else the question's
// subject words) and the file name and tags the note tool takes. Pure, so tested under node.

const TITLE_WORDS = 6;
const FOLDER_WORDS = 3;
const SAVED_LABEL = 'Saved: ';
// The knowledge base's own folder: a note saved at its top level has no folder.
const KNOWLEDGE_BASE = 'my_knowledge_base';

// Words that say what is asked rather than what it is about.
const ASKING = new Set(`a an the of to in on for and or with about from by at as into is are was
  be what whats what's how why when where which who whom can could would will should please pls
  me my i you your we us it its it's this that these those explain explaining describe tell show
  give make write summarise summarize define definition meaning mean means help understand
  simple simply briefly short quick some example examples difference between do does did vs
  versus save note notes again more like let let's just really also`.split(/\s+/));

// Markdown's marks taken off a line of text.
const plainLine = (line) => line.replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
  .replace(/[`*~]+|\b_+|_+\b/g, '').replace(/[#>|$\\]+/g, ' ').replace(/\s+/g, ' ').trim();

// The text's lines outside code blocks.
function proseLines(markdown) {
  const lines = [];
  let fence = null;
  for (const line of markdown.split('\n')) {
    const mark = /^\s*(```|~~~)/.exec(line);
    if (mark && (fence === null || mark[1] === fence)) {
      fence = fence === null ? mark[1] : null;
      continue;
    }
    if (fence === null) lines.push(line);
  }
  return lines;
}

// The reply's first heading, else its first words.
export function suggestedTitle(markdown) {
  const lines = proseLines(typeof markdown === 'string' ? markdown : '');
  const heading = lines.map((line) => /^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$/.exec(line))
    .find((match) => match && plainLine(match[1]) !== '');
  if (heading) return plainLine(heading[1]);
  const words = plainLine(lines.join(' ')).split(' ').filter((word) => word !== '');
  return words.slice(0, TITLE_WORDS).join(' ').replace(/[.,:;!?]+$/, '');
}

const titleCase = (word) => word.charAt(0).toLocaleUpperCase() + word.slice(1);

// The question's subject words, as a folder name: "Explain eigenvalues of a matrix" is
// "Eigenvalues Matrix".
export function subjectFolder(question) {
  const words = (typeof question === 'string' ? question : '').toLocaleLowerCase()
    .split(/[^\p{L}\p{N}'’-]+/u).map((word) => word.replace(/^['’-]+|['’-]+$/g, ''))
    .filter((word) => word !== '' && !ASKING.has(word.replace('’', "'")));
  return words.slice(0, FOLDER_WORDS).map(titleCase).join(' ');
}

// The folder a "Saved: <path>" line names ('' at the top of the knowledge base).
export function folderOfSaved(text) {
  if (typeof text !== 'string' || !text.startsWith(SAVED_LABEL)) return null;
  const parts = text.slice(SAVED_LABEL.length).split('/').filter((part) => part !== '');
  const folder = parts.at(-2) ?? '';
  return folder === KNOWLEDGE_BASE ? '' : folder;
}

// The folder the latest note of `entries` went to (by the model's tool or the form), else the
// subject words of `question`, else "Notes".
export function suggestedFolder(entries, question) {
  for (const entry of [...entries].reverse()) {
    const lines = [...(entry?.savedNotes ?? []).map((note) => note.text),
      ...(entry?.tools ?? []).filter((tool) => tool.ok).map((tool) => tool.text)].reverse();
    for (const line of lines) {
      const folder = folderOfSaved(line);
      if (folder !== null) return folder;
    }
  }
  return subjectFolder(question) || 'Notes';
}

// The file name for a title: "Eigenvalues & Eigenvectors" is "eigenvalues-eigenvectors.md"
// (the tool makes the note's title from it again).
export function fileNameFor(title) {
  const stem = title.toLocaleLowerCase().replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-+|-+$/g, '');
  return `${stem || 'note'}.md`;
}

// The tags typed as "a, b c": ["a", "b c"].
export const parseTags = (text) => text.split(',').map((tag) => tag.trim())
  .filter((tag) => tag !== '');
