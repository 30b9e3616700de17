// scripts/tidy-units.mjs picks the units clang-tidy checks from what the compiler says each one
// includes: a header reached only through other headers, a header the build generates, and code
// that lives only in a header must all bring in the units that include them.
//   node --test tests/scripts/tidy-units.test.mjs   (VELMOR_BUILD_DIR: also check the real build)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const picker = join(repo, "scripts/tidy-units.mjs");

function pick(root, db, units, changed) {
  const out = execFileSync("node", [picker, db, "2", ...units], {
    cwd: root,
    input: changed.join("\n") + "\n",
    encoding: "utf8",
  });
  return out.split("\n").filter(Boolean);
}

// A small project: a.cpp → b.h → c.h (header-only code two levels down), d.cpp on its own,
// e.cpp with a header the build writes into its own directory before compiling. Compiled from
// a build directory of its own, as CMake does, one entry written as "arguments" and the rest
// as a "command" line with a quoted define.
const root = mkdtempSync(join(tmpdir(), "velmor-tidy-units-"));
after(() => rmSync(root, { recursive: true, force: true }));
const files = {
  "src/a.cpp": '#include "lib/b.h"\nint a() { return b(); }\n',
  "lib/b.h": '#pragma once\n#include "lib/c.h"\ninline int b() { return c(); }\n',
  "lib/c.h": "#pragma once\ntemplate <typename T = int> T c() { return T{}; }\n",
  "src/d.cpp": "#include <vector>\nint d() { return static_cast<int>(std::vector<int>{}.size()); }\n",
  "src/e.cpp": '#include "gen/version.h"\nint e() { return VERSION; }\n',
  "lib/unused.h": "#pragma once\n",
};
for (const [name, text] of Object.entries(files)) {
  mkdirSync(dirname(join(root, name)), { recursive: true });
  writeFileSync(join(root, name), text);
}
const build = join(root, "build");
mkdirSync(build);
const compiler = process.env.CXX ?? "c++";
writeFileSync(
  join(build, "compile_commands.json"),
  JSON.stringify([
    {
      directory: build,
      file: join(root, "src/a.cpp"),
      arguments: [compiler, `-I${root}`, "-o", "a.o", "-c", join(root, "src/a.cpp")],
    },
    {
      directory: build,
      file: "../src/d.cpp",
      command: `${compiler} -I${root} "-DNAME=\\"d v1\\"" -o d.o -c ../src/d.cpp`,
    },
    {
      directory: build,
      file: join(root, "src/e.cpp"),
      command: `${compiler} -I${root} -I${build} -o e.o -c ${join(root, "src/e.cpp")}`,
    },
  ]),
);
const db = join(build, "compile_commands.json");
const units = ["src/a.cpp", "src/d.cpp", "src/e.cpp"];

test("a unit is picked when it or any header it reaches changed, and only then", () => {
  const cases = [
    { changed: ["lib/c.h"], picked: ["src/a.cpp"] },
    { changed: ["lib/b.h"], picked: ["src/a.cpp"] },
    { changed: ["src/d.cpp"], picked: ["src/d.cpp"] },
    { changed: ["build/gen/version.h"], picked: ["src/e.cpp"] },
    { changed: ["lib/c.h", "src/d.cpp"], picked: ["src/a.cpp", "src/d.cpp"] },
    { changed: ["lib/unused.h", "README.md"], picked: [] },
  ];
  for (const { changed, picked } of cases) {
    assert.deepEqual(pick(root, db, units, changed), picked, `changed: ${changed.join(", ")}`);
  }
});

test("a unit the compile database does not know fails the run instead of being skipped", () => {
  assert.throws(
    () => execFileSync("node", [picker, db, "1", "src/missing.cpp"], { cwd: root, input: "lib/c.h\n", stdio: "pipe" }),
    (error) => error.status === 2 && /src\/missing\.cpp is not in/.test(String(error.stderr)),
  );
});

// On the real build: the headers that hold code of their own and no unit of the same name.
const realBuild = process.env.VELMOR_BUILD_DIR;
test("the real build's header-only code is checked through the units that include it", { skip: !realBuild }, () => {
  const realDb = join(realBuild, "compile_commands.json");
  assert.ok(existsSync(realDb), `${realDb} is missing`);
  const all = JSON.parse(readFileSync(realDb, "utf8"))
    .map((e) => resolve(e.directory, e.file).slice(repo.length + 1))
    .filter((f) => /^cloud\//.test(f));
  for (const header of ["cloud/realtime/session.h", "cloud/store/write_groups.h"]) {
    const picked = pick(repo, realDb, [...new Set(all)], [header]);
    assert.ok(picked.length > 0, `no unit includes ${header}`);
    assert.ok(picked.every((u) => u.startsWith("cloud/")));
  }
});
