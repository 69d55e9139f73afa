// A name the page may address the user by: no control or line-separator
// characters, white space collapsed, 1 to 40 code points.

export const DISPLAY_NAME_MAX_LENGTH = 40;
const FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;

export function normalizeDisplayName(value: unknown): string | null {
  if (typeof value !== 'string' || FORBIDDEN.test(value)) return null;
  const name = value.trim().replace(/\s+/g, ' ');
  const length = [...name].length;
  return length === 0 || length > DISPLAY_NAME_MAX_LENGTH ? null : name;
}
