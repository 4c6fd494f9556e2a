// Small DOM helpers shared by the page's modules.

export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Who tells screen readers what a copy button did (view.js: the status region).
let announceCopy = () => {};

// `callback(text)` is told "Copied" or "Copy failed" after each press of a copy button.
export function whenCopied(callback) {
  announceCopy = callback;
}

// A button that copies the text returned by `getText` and says so for a moment.
export function copyButton(getText, label, title) {
  const button = element('button', 'copy', label);
  button.type = 'button';
  button.title = title;
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(getText());
      button.textContent = 'Copied';
    } catch {
      button.textContent = 'Copy failed';
    }
    announceCopy(button.textContent);
    setTimeout(() => { button.textContent = label; }, 1500);
  });
  return button;
}

// Length in Unicode code points, the unit the program counts a conversation in.
export function codePointLength(text) {
  let length = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xdc00 && unit <= 0xdfff && i > 0) {
      const previous = text.charCodeAt(i - 1);
      if (previous >= 0xd800 && previous <= 0xdbff) length -= 1;
    }
  }
  return length;
}

// A duration as the page shows it: "42 s", "3 min 07 s".
export function formatDuration(seconds) {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, '0')} s`;
}

export const formatCount = (n) => new Intl.NumberFormat('en-US').format(n);
