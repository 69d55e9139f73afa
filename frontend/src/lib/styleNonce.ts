// The style nonce the served document drew for its own style element. The
// document's policy admits inline style elements only when they carry it, so
// a library that writes its own style elements must be given it.

export function styleNonce(doc: Document = document): string | undefined {
  // Once the document is parsed the browser hides the attribute's value; the
  // element's property keeps it.
  return doc.querySelector<HTMLStyleElement>('style[nonce]')?.nonce || undefined;
}
