// "Download as Markdown": the user's and the assistant's messages of a transcript as one file,
// the model's reasoning left out, and each load of the context files as one line that names them.

import { loadedFiles } from './overflow.js';
import { splitReasoning } from './reasoning.js';

function stamp(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} `
    + `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// "Loaded 3 context files: a.md, b.md, c.md".
export function loadedFilesLine(files) {
  const count = files.length === 1 ? '1 context file' : `${files.length} context files`;
  return `Loaded ${count}${files.length > 0 ? `: ${files.join(', ')}` : ''}`;
}

export function conversationMarkdown(messages, date = new Date()) {
  const parts = [`# Study conversation, ${stamp(date)}`];
  for (const message of messages) {
    if (typeof message.content !== 'string' || message.content === '') continue;
    if (message.role === 'user') {
      const files = loadedFiles(message.content);
      parts.push(`## You\n\n${files === null ? message.content : loadedFilesLine(files)}`);
    } else if (message.role === 'assistant') {
      const { answer } = splitReasoning(message.content);
      if (answer !== '') parts.push(`## Assistant\n\n${answer}`);
    }
  }
  return `${parts.join('\n\n')}\n`;
}

export function downloadText(text, fileName) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function downloadName(date = new Date()) {
  return `study-conversation-${stamp(date).replace(' ', '-').replace(':', '')}.md`;
}
