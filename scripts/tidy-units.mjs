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

// The unit's compile command as a list of words, with its output replaced by a list of headers.
function dependencyCommand(entry) {
  const words =
    entry.arguments ??
    entry.command.match(/(?:[^\s"']+|"[^"]*"|'[^']*')+/g).map((w) => w.replace(/^(["'])(.*)\1$/, "$2"));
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
