// Keeps the error and warn lines of the faults a test provokes out of its
// output; vi.restoreAllMocks() gives the console back.
import { vi } from 'vitest';

export function quietConsole() {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
}
