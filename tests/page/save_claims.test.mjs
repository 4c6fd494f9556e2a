// Which answers claim that a note was saved: the page says "No note was saved: the model only
// said so." under those whose turn saved none. Answers that only mention saving must not
// trigger it.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { claimsSave } from '../../static/js/save_claims.js';

const CLAIMS = [
  "I've saved the explanation as a note.",
  'I have saved it to your knowledge base.',
  'Done! I saved it as a note called "Eigenvalues".',
  'Sure — saved it as a note in the Linear Algebra folder.',
  "I've written it to your notes.",
  'I have written this to your notes under Physics.',
  'I created a note in the Biology folder with the summary.',
  "I've gone ahead and saved the summary for you.",
  'The note has been saved to `Physics/newton.md`.',
  'Your notes were written to the knowledge base.',
  'It is now saved in my_knowledge_base/Chemistry.',
  '✅ Saved to your notes: **Gradient Descent**.',
  '## Eigenvalues\n\nAn eigenvalue is a scale factor.\n\nI’ve saved this as a note for you.',
  'Here is the summary.\n\nI have just stored it in your knowledge base!',
];

const MENTIONS = [
  'Would you like me to save this as a note?',
  'I can save it as a note if you want.',
  'If you want, I will save it to your notes.',
  "I'll save it as a note once you confirm.",
  "I haven't saved anything yet.",
  'I have not saved a note: the tool call failed.',
  'I could not save the note because the folder name was empty.',
  'To save a note, just say "save this as a note".',
  'Say “save this as a note” and I will write it into your knowledge base.',
  'You saved the file before closing the editor, so nothing was lost.',
  'Saving your work often is a good habit.',
  "I've written a short summary below.",
  'I created an example with two vectors.',
  'A saved game keeps the state of the world.',
  'Once saved, a note appears in the Notes panel.',
  '```python\n# I have saved the model\nmodel.save("m.pt")\n```',
  'Use `# I saved it` as a comment.',
  '> I\'ve saved the note.\n\nThat is what a model may say without calling the tool.',
  'Did you want me to save it?',
  '',
];

describe('an answer that claims a note was saved', () => {
  for (const answer of CLAIMS) {
    test(JSON.stringify(answer), () => assert.equal(claimsSave(answer), true));
  }
});

describe('an answer that only mentions saving', () => {
  for (const answer of MENTIONS) {
    test(JSON.stringify(answer), () => assert.equal(claimsSave(answer), false));
  }
  test('a reply whose content is not text', () => assert.equal(claimsSave(null), false));
});
