// Keeps the conversation's scrolling honest. While the reader is at the end, the view follows
// whatever the conversation grows by (a new entry, a reply that grows while it arrives, code and
// maths being typeset, entries drawn again after a reload), but never past the top of the newest
// reply: a reply longer than the view is read from its start, and following goes on to the end
// once the reader has scrolled there. Once the reader has scrolled up, the view stays where they
// put it and a "New reply ↓" button offers the way to a reply that arrives meanwhile.
// Everything is driven by the conversation's own changes (ResizeObserver, MutationObserver):
// whoever adds to it needs to call nothing here.

// How close to the end still counts as at the end: scroll positions can be fractional.
const AT_END_PX = 16;
// The gap left above a reply whose top the view stops at.
const READ_MARGIN_PX = 16;

// Starts following `content` (the conversation) inside its scrolling element `scroller`, showing
// `button` while a new reply waits out of view. Returns { jumpToEnd, keepPlace }: jumpToEnd()
// scrolls to the end and follows again (for the reader's own message); keepPlace(change) runs a
// change above the view without moving what the view shows. The scroller carries the class
// `following` while the view follows. For one conversation per page; call once.
export function followConversation({ scroller, content, button }) {
  let following;
  // The newest reply the reader has not yet scrolled past the end of; the view stops at its top.
  let readFrom = null;
  // Where the page itself last put the view: a scroll event there is not the reader's doing.
  let ownTop = null;
  let lastTop = scroller.scrollTop;
  // Where the end was when the page last looked (each change of the conversation's size): what
  // the reader was shown. The conversation can grow between the reader's scroll and its event.
  let seenEnd = Infinity;

  const setFollowing = (value) => {
    following = value;
    scroller.classList.toggle('following', value);
  };
  const showButton = (shown) => { button.hidden = !shown; };
  const endTop = () => scroller.scrollHeight - scroller.clientHeight;
  const atEnd = () => endTop() - scroller.scrollTop <= AT_END_PX;

  // Where following puts the view: the end, or the top of the reply being read if that is higher;
  // never above where the view already is.
  function followTarget() {
    if (!readFrom?.isConnected) return endTop();
    const top = readFrom.getBoundingClientRect().top - scroller.getBoundingClientRect().top
      + scroller.scrollTop - READ_MARGIN_PX;
    return Math.max(scroller.scrollTop, Math.min(endTop(), top));
  }

  function scrollTo(top) {
    scroller.scrollTop = top;
    ownTop = scroller.scrollTop;
    lastTop = ownTop;
  }

  function follow() {
    seenEnd = endTop();
    if (!following) return;
    const target = followTarget();
    if (Math.abs(target - scroller.scrollTop) >= 1) {
      scrollTo(target);
    } else if (scroller.scrollTop <= lastTop + 1) {
      // Already there, often because the browser moved the view when the conversation got
      // shorter: its scroll event may come after the conversation has grown again, when the
      // view no longer looks like the end, and must not read as the reader scrolling up. (A view
      // lower than the page last knew is the reader's, whose scroll event is still to come.)
      ownTop = scroller.scrollTop;
      lastTop = ownTop;
    }
  }

  // Only the reader's own scrolling changes what is followed: reaching the end follows the end,
  // moving up leaves the view to them. The browser moving the view up to the end because the
  // conversation got shorter (an entry's first guessed height was too tall) is neither.
  scroller.addEventListener('scroll', () => {
    const top = scroller.scrollTop;
    const own = ownTop !== null && Math.abs(top - ownTop) < 1;
    const movedUp = top < lastTop - 1;
    const movedDown = top > lastTop + 1;
    lastTop = top;
    if (own) return;
    ownTop = null;
    if (atEnd() && movedUp) return;
    // The reader reached the end: of the conversation now, or of what they were shown.
    if (atEnd() || (movedDown && top >= seenEnd - AT_END_PX)) {
      setFollowing(true);
      readFrom = null;
      showButton(false);
    } else if (movedUp && following) {
      setFollowing(false);
      readFrom = null;
    }
  }, { passive: true });

  new MutationObserver((records) => {
    const added = new Set(records.flatMap((record) => [...record.addedNodes]));
    // Only what was added at the end is new to the reader: older entries drawn again above the
    // rest (after a reload) are not, and the browser's scroll anchoring keeps the view steady
    // as they go in.
    const appended = [];
    for (let node = content.lastElementChild; node && added.has(node);
      node = node.previousElementSibling) {
      appended.unshift(node);
    }
    // The reader's own messages are brought into view by jumpToEnd(). Of entries drawn in one go
    // (after a reload), the last reply is the one read.
    const replies = appended.filter((node) => !node.matches('.entry.user'));
    if (replies.length === 0) return;
    if (!readFrom?.isConnected) readFrom = replies.at(-1);
    if (following) follow();
    else showButton(true);
  }).observe(content, { childList: true });

  // The conversation growing or shrinking, and the view changing height (a window resize, the
  // message box growing as one types), both call for following again.
  const resized = new ResizeObserver(follow);
  resized.observe(content);
  resized.observe(scroller);

  button.addEventListener('click', () => {
    setFollowing(true);
    showButton(false);
    scrollTo(followTarget());
  });

  setFollowing(true);
  return {
    jumpToEnd() {
      readFrom = null;
      setFollowing(true);
      showButton(false);
      scrollTo(endTop());
    },
    // Runs `change`, which adds entries above the view, and keeps the view on what it showed.
    keepPlace(change) {
      const fromEnd = scroller.scrollHeight - scroller.scrollTop;
      change();
      scrollTo(scroller.scrollHeight - fromEnd);
    },
  };
}
