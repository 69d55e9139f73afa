// Every browser test ends with the guard's check of what its pages logged
// (harness.ts); what is logged after a file's last test fails the file.
import { afterAll, afterEach, beforeEach } from 'vitest';
import { checkPageProblems, startGuardedTest } from './harness';

beforeEach(startGuardedTest);
afterEach(checkPageProblems);
afterAll(checkPageProblems);
