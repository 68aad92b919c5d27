// The rows of a C++ brace initializer, read from the source: the text of each top-level
// {...} between the braces that open at `start`, with strings, characters and comments
// stepped over, so a row's layout (wrapped lines, lambdas, nested braces) does not matter.
export function initializerRows(source, start) {
  const open = source.indexOf("{", start);
  if (open < 0) throw new Error("no initializer after the table's name");
  const rows = [];
  let depth = 0;
  let rowStart = -1;
  for (let i = open; i < source.length; i += 1) {
    const c = source[i];
    if (c === '"' || c === "'") {
      for (i += 1; i < source.length && source[i] !== c; i += 1) if (source[i] === "\\") i += 1;
    } else if (c === "/" && source[i + 1] === "/") {
      i = source.indexOf("\n", i);
      if (i < 0) break;
    } else if (c === "/" && source[i + 1] === "*") {
      i = source.indexOf("*/", i + 2) + 1;
    } else if (c === "{") {
      depth += 1;
      if (depth === 2) rowStart = i;
    } else if (c === "}") {
      if (depth === 2) rows.push(source.slice(rowStart, i + 1));
      depth -= 1;
      if (depth === 0) return rows;
    }
  }
  throw new Error("the table's initializer does not close");
}

// The first string literal of a row, as written.
export function firstString(row) {
  const literal = /"((?:[^"\\]|\\.)*)"/.exec(row);
  if (!literal) throw new Error(`a row without a name: ${row}`);
  return literal[1];
}
