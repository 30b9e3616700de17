// What every backend of the Local store refuses in a batch, with the same texts
// as the desktop host's SQL bridge: a batch is one transaction of single
// statements, so a statement may neither hold several nor steer the transaction.

export const NO_STATEMENT = "the SQL text holds no statement";
export const SEVERAL_STATEMENTS = "a statement of a batch must be one SQL statement; the text holds more";
export const TRANSACTION_CONTROL =
  "a batch runs in its own transaction; BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT and RELEASE are not allowed in it";

export function placeholderMismatch(placeholders: number, values: number): string {
  return `the statement has ${placeholders} placeholder(s) but ${values} value(s) were given`;
}

const CONTROL_WORDS = new Set(["BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"]);

/** Where the next statement of `sql` starts at or after `from`: whitespace, comments and empty statements skipped. */
export function nextStatementStart(sql: string, from = 0): number {
  let i = from;
  for (;;) {
    while (i < sql.length && (sql[i] === ";" || /\s/.test(sql[i]!))) i++;
    if (sql.startsWith("--", i)) {
      const end = sql.indexOf("\n", i);
      i = end === -1 ? sql.length : end + 1;
    } else if (sql.startsWith("/*", i)) {
      const end = sql.indexOf("*/", i + 2);
      i = end === -1 ? sql.length : end + 2;
    } else {
      return i;
    }
  }
}

/** Whether a statement's first keyword begins, ends or splits a transaction. */
export function controlsTransaction(sql: string): boolean {
  const word = /^[A-Za-z]+/.exec(sql.slice(nextStatementStart(sql)))?.[0] ?? "";
  return CONTROL_WORDS.has(word.toUpperCase());
}
