// A list kept one entry per key, in arrival order: a newer entry under a key
// already listed takes the older one's place.
export function upsertByKey<T>(list: readonly T[], item: T, key: (entry: T) => string): T[] {
  const at = list.findIndex((entry) => key(entry) === key(item));
  if (at < 0) return [...list, item];
  const next = [...list];
  next[at] = item;
  return next;
}
