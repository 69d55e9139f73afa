// The one mark of a shown text that came from outside the app (a user's
// names and messages, a market's or a server's texts): it is shown as it
// came, in no locale of ours, and the locale checks skip it.
export const OUTSIDE_TEXT = 'data-outside-text';

// The attribute to spread on the element that shows the text; nothing for our own.
export const outsideMark = (outside: boolean): { [OUTSIDE_TEXT]?: '' } => (outside ? { [OUTSIDE_TEXT]: '' } : {});
