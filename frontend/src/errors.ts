import { errorTable } from './generated/errors';

// The core's error table: same codes, same messages, same order.
export const errorMessages: ReadonlyMap<string, string> = new Map(errorTable);
