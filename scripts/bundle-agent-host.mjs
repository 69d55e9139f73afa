// Bundles the agent host (host.mjs, its helpers and the Pi coding agent
// package it loads) into <out>/host.mjs and a few chunks beside it, so that
// an agent loads a handful of prepared files instead of resolving and
// compiling more than a thousand modules at every start. Run at build time by
// pack-agent-runtime.sh with the bundler from the agent's own devDependencies;
// <out> is the packed agent runtime, which keeps node_modules beside the
// bundle for what stays outside it:
// - native addons and packages that locate files of their own at run time;
// - the package's modules keep their own location: `import.meta.url` in a
//   module from node_modules names that module's file beside the bundle, so
//   the package finds its package.json, themes and the modules it gives to
//   extensions just as it does unbundled;
// - the terminal UI's syntax highlighter and the extension loader's compiler
//   load from node_modules when first called: an agent that renders no
//   terminal and loads no extension never builds them.
// Usage: node bundle-agent-host.mjs <agent source folder> <out folder>
import { createRequire } from "node:module";
import { dirname, join, relative, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [source, out] = process.argv.slice(2).map((p) => resolve(p));
if (!source || !out) throw new Error("usage: bundle-agent-host.mjs <agent source folder> <out folder>");
const requireFromAgent = createRequire(join(source, "package.json"));
const { rolldown } = await import(pathToFileURL(requireFromAgent.resolve("rolldown")).href);

const CHUNK_DIR = "host-chunks";
// Replaced per chunk by the way from that chunk's folder to <out>.
const ROOT = "__ORVANE_AGENT_RUNTIME_ROOT__";
const urlOf = (file) =>
  `new URL(${JSON.stringify(ROOT)} + ${JSON.stringify(relative(source, file).split("\\").join("/"))}, import.meta.url).href`;

// Modules loaded on first call, each with the names its importers use.
const LAZY = {
  "cli-highlight": { from: "cli-highlight", names: ["highlight", "supportsLanguage"] },
  // jiti's own entry for Node: the same compiler, its Babel transform loaded when first needed.
  "jiti/static": { from: "jiti", names: ["createJiti"] },
};

const keepLocation = {
  name: "orvane-module-location",
  resolveId(id, importer) {
    if (LAZY[id] && importer) return { id: `\0lazy:${id}:${importer}` };
    return null;
  },
  load(id) {
    if (!id.startsWith("\0lazy:")) return null;
    const [, name, importer] = id.match(/^\0lazy:([^:]+):(.*)$/);
    const { from, names } = LAZY[name];
    return [
      `import { createRequire } from "node:module";`,
      `let loaded;`,
      `const load = () => (loaded ??= createRequire(${urlOf(importer)})(${JSON.stringify(from)}));`,
      ...names.map((n) => `export function ${n}(...args) { return load().${n}(...args); }`),
    ].join("\n");
  },
  transform(code, id) {
    if (id.startsWith("\0") || !id.includes("/node_modules/") || !code.includes("import.meta.url")) return null;
    return { code: code.replaceAll("import.meta.url", urlOf(id)), map: null };
  },
  renderChunk(code, chunk) {
    if (!code.includes(ROOT)) return null;
    const up = relative(dirname(join(out, chunk.fileName)), out).split("\\").join("/");
    return { code: code.replaceAll(ROOT, up ? `${up}/` : "./"), map: null };
  },
};

const bundle = await rolldown({
  input: { host: join(source, "host.mjs") },
  cwd: source,
  platform: "node",
  plugins: [keepLocation],
  // Native addons, and what loads them, stay in node_modules.
  external: [/\.node$/, "koffi", /^@mariozechner\/clipboard/],
  // Optional peers the package never installs stay imports, as unbundled.
  logLevel: "silent",
});
await bundle.write({
  dir: out,
  format: "esm",
  // V8 keeps a module's source for lazy compilation: one non-ASCII character
  // makes it a two-byte string, twice the size of the same source in ASCII.
  charset: "ascii",
  // The package's own files, comments included, stay in node_modules.
  comments: { legal: true, annotation: false, jsdoc: false },
  entryFileNames: "[name].mjs",
  chunkFileNames: `${CHUNK_DIR}/[name]-[hash].mjs`,
});
await bundle.close();
