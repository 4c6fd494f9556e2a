// Whether a reply's answer says in English that a note was saved ("I've saved it as a note",
// "The note has been saved", "written it to your notes"): a small model often says so without
// calling the tool. A sentence that only mentions saving (asks, offers, explains, denies it)
// claims nothing. Pure, so tested under node (tests/page/save_claims.test.mjs).

// Where a note goes, for verbs that claim a save only with one named ("I've written a summary
// below" is no save).
const PLACE = String.raw`\b(?:notes?|knowledge[ -]base|my_knowledge_base|file|disk|folder)\b`;
const SAVE_VERB = String.raw`(?:saved|stored)`;
const WRITE_VERB = String.raw`(?:written|wrote|created|added|put|recorded|filed)`;
const ADVERB = String.raw`(?:(?:now|just|also|already|successfully|gone ahead and)\s+)*`;
const OBJECT = String.raw`(?:it|this|that|them|these|everything|the\s+[\w-]+|your\s+[\w-]+|a\s+[\w-]+)`;

// Each pattern is one way of saying it; a sentence claims a save when one matches.
const CLAIMS = [
  // "I've saved", "I have just saved", "I saved", "I stored"
  new RegExp(String.raw`\bI(?:'ve|’ve|\s+have)?\s+${ADVERB}${SAVE_VERB}\b`, 'i'),
  // "I've written it to your notes", "I created a note", "I added this to the knowledge base"
  new RegExp(String.raw`\bI(?:'ve|’ve|\s+have)?\s+${ADVERB}${WRITE_VERB}\b.*${PLACE}`, 'i'),
  // "saved it as a note", "written it to your notes", "stored them in the knowledge base"
  new RegExp(String.raw`\b(?:${SAVE_VERB}|${WRITE_VERB})\s+${OBJECT}\s+(?:as|to|in|into|under)\b.*${PLACE}`, 'i'),
  // "The note has been saved", "it is now saved", "Your notes were written"
  new RegExp(String.raw`\b(?:notes?|it|this|that|summary|explanation|file)\s+(?:has|have|is|was|were|are)\s+${ADVERB}(?:been\s+)?${ADVERB}(?:saved|stored|written|created)\b`, 'i'),
  // "Saved to your notes", "✅ Saved as a note"
  new RegExp(String.raw`^\W*(?:note\s+)?saved\b.*${PLACE}`, 'i'),
];

// A sentence that denies, asks, offers or explains rather than reports.
const NOT_A_REPORT = [
  /\?\s*$/,
  /\b(?:not|never|cannot|unable|failed|no\s+(?:note|file))\b|n't\b|n’t\b/i,
  /^\W*(?:if|once|when|whenever|after|before|to|would|should|shall|could|can|do|did|will|let|please|just say|say|ask)\b/i,
  /\b(?:you|you've|you have)\s+(?:\w+\s+)?(?:saved|written|stored)\b/i,
];

// The answer's prose: code (fenced or inline) and quoted lines say nothing of this turn.
function prose(markdown) {
  return markdown
    .replace(/^(```|~~~)[^\n]*\n[\s\S]*?(?:^\1[^\n]*$|(?![\s\S]))/gm, '\n')
    .replace(/`[^`\n]*`/g, ' ')
    .replace(/^\s*>.*$/gm, '\n');
}

const sentences = (text) => text.split(/(?<=[.!])\s+|\n+/)
  .map((sentence) => sentence.replace(/[*_#]+/g, '').trim()).filter((sentence) => sentence !== '');

// Whether the answer `markdown` says that a note was saved.
export function claimsSave(markdown) {
  if (typeof markdown !== 'string' || markdown === '') return false;
  return sentences(prose(markdown)).some((sentence) => CLAIMS.some((claim) => claim.test(sentence))
    && !NOT_A_REPORT.some((pattern) => pattern.test(sentence)));
}
