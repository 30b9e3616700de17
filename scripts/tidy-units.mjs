// Which of the given translation units include a changed file, directly or through other
// headers: scripts/lint-cpp.sh uses it to pick the units clang-tidy checks when only some files
// changed. The compiler lists each unit's headers as the build would find them (its own command
// from compile_commands.json, with -MM -MG: preprocessing only, and generated headers named even
// before the build made them), so code that lives only in a header is checked through the units
// that include it.
//   node scripts/tidy-units.mjs COMPILE_COMMANDS JOBS UNIT... < changed files, one a line
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";

const root = process.cwd();
const [db, jobs, ...units] = process.argv.slice(2);
const changed = new Set(readFileSync(0, "utf8").split("\n").filter(Boolean));
const entries = JSON.parse(readFileSync(db, "utf8"));
const byUnit = new Map(entries.map((e) => [path.relative(root, path.resolve(e.directory, e.file)), e]));

// A "command" entry is one shell line: words split at blanks, with the shell's single quotes,
// double quotes (inside which a backslash escapes a double quote, a backslash, $ and `) and
// backslash escapes.
function shellWords(line) {
  const words = [];
  let word = null;
  for (let i = 0; i < line.length; i++) {
    const ch = line[i];
    if (/\s/.test(ch)) {
      if (word !== null) words.push(word);
      word = null;
      continue;
    }
    word ??= "";
    if (ch === "\\" && i + 1 < line.length) {
      word += line[++i];
    } else if (ch === "'") {
      const end = line.indexOf("'", i + 1);
      if (end < 0) throw new Error(`unbalanced quote in: ${line}`);
      word += line.slice(i + 1, end);
      i = end;
    } else if (ch === '"') {
      for (i++; i < line.length && line[i] !== '"'; i++) {
        if (line[i] === "\\" && i + 1 < line.length && '"\\$`'.includes(line[i + 1])) i++;
        word += line[i];
      }
      if (i >= line.length) throw new Error(`unbalanced quote in: ${line}`);
    } else {
      word += ch;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

// The unit's compile command as a list of words, with its output replaced by a list of headers.
function dependencyCommand(entry) {
  const words = entry.arguments ?? shellWords(entry.command);
  const out = [];
  for (let i = 0; i < words.length; i++) {
    if (words[i] === "-o") {
      i++;
      continue;
    }
    if (words[i] === "-c") continue;
    out.push(words[i]);
  }
  out.push("-MM", "-MG");
  return out;
}

function headersOf(unit) {
  const entry = byUnit.get(unit);
  if (!entry) return Promise.reject(new Error(`${unit} is not in ${db}`));
  const [program, ...args] = dependencyCommand(entry);
  return new Promise((resolve, reject) => {
    execFile(program, args, { cwd: entry.directory, maxBuffer: 1 << 26 }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`${unit}: ${stderr || error.message}`));
      // "target: dep dep \" continued over lines.
      const files = stdout.replace(/\\\n/g, " ").split(/\s+/).filter(Boolean).slice(1);
      resolve(files.map((f) => path.relative(root, path.resolve(entry.directory, f))));
    });
  });
}

async function main() {
  const picked = [];
  let next = 0;
  const worker = async () => {
    while (next < units.length) {
      const unit = units[next++];
      if (changed.has(unit) || (await headersOf(unit)).some((f) => changed.has(f))) picked.push(unit);
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Number(jobs) || 1) }, worker));
  for (const unit of picked.sort()) console.log(unit);
}

main().catch((error) => {
  console.error(`clang-tidy: cannot list the units' headers: ${error.message}`);
  process.exit(2);
});
