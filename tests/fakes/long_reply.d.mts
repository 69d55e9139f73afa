export function longReply(n: number, words?: number): string[];
export function longConversation(turns: number): Array<{ content?: string[]; toolCalls?: Array<{ id: string; name: string; arguments: unknown }> }>;
