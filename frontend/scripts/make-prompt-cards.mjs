#!/usr/bin/env node
// Draws the 110 prompt-card images (1500 × 900 PNG) with ImageMagick: for
// every mode, category and template of src/data/promptCatalog.json a flat
// abstract picture in its mode's colours, a motif chosen by the category and
// placed by a seed from the card's id. No text: the card's label is the
// page's own, in the interface language, over the picture. Writes
// them with the provenance manifest and its text companion into the folder
// given as the first argument. A stamp of the catalogue and this script
// lets an unchanged checkout skip the drawing.

import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const CATALOG = path.resolve(here, '../src/data/promptCatalog.json');
const WIDTH = 1500;
const HEIGHT = 900;
const JOBS = 4;

const PALETTES = {
  office: { from: '#1e3a8a', to: '#0f766e', accents: ['#38bdf8', '#a7f3d0', '#fbbf24', '#93c5fd'] },
  code: { from: '#0f172a', to: '#3730a3', accents: ['#22d3ee', '#a78bfa', '#34d399', '#f472b6'] },
  design: { from: '#831843', to: '#c2410c', accents: ['#f9a8d4', '#fde68a', '#fb923c', '#c4b5fd'] },
};
const MODE_TITLES = { office: 'Office', code: 'Coding', design: 'Design' };

// A small deterministic generator seeded by the card id, so a rebuild draws the same picture.
function random(seedText) {
  let h = 2166136261;
  for (const c of seedText) h = Math.imul(h ^ c.codePointAt(0), 16777619) >>> 0;
  return () => {
    h = (Math.imul(h, 1664525) + 1013904223) >>> 0;
    return h / 2 ** 32;
  };
}

const rgba = (hex, alpha) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${n >> 16},${(n >> 8) & 255},${n & 255},${alpha})`;
};

// Draw primitives of one motif; the canvas keeps its centre band (the card
// crops a sixth off the top and bottom) for the shapes that matter.
const MOTIFS = [
  function circles(r, pick) {
    return Array.from({ length: 4 }, () => {
      const cx = 150 + r() * 1200;
      const cy = 200 + r() * 500;
      return ['-fill', rgba(pick(), 0.3 + r() * 0.3), '-draw', `circle ${cx},${cy} ${cx + 90 + r() * 260},${cy}`];
    }).flat();
  },
  function bars(r, pick) {
    const out = [];
    for (let i = 0; i < 9; i += 1) {
      const h = 120 + r() * 460;
      const x = 180 + i * 130;
      out.push('-fill', rgba(pick(), 0.45), '-draw', `roundrectangle ${x},${760 - h} ${x + 84},760 14,14`);
    }
    return out;
  },
  function rings(r, pick) {
    const cx = 500 + r() * 500;
    const cy = 380 + r() * 140;
    const out = ['-fill', 'none', '-strokewidth', '22'];
    for (let i = 0; i < 5; i += 1) out.push('-stroke', rgba(pick(), 0.5 - i * 0.07), '-draw', `circle ${cx},${cy} ${cx + 90 + i * 95},${cy}`);
    return [...out, '-stroke', 'none'];
  },
  function pages(r, pick) {
    const out = [];
    for (let i = 0; i < 4; i += 1) {
      const x = 260 + i * 150 + r() * 60;
      const y = 170 + i * 70;
      out.push('-fill', rgba(pick(), 0.35 + i * 0.1), '-draw', `roundrectangle ${x},${y} ${x + 420},${y + 500} 24,24`);
    }
    return out;
  },
  function peaks(r, pick) {
    const out = [];
    for (let i = 0; i < 4; i += 1) {
      const x = r() * 1100;
      const w = 300 + r() * 400;
      const top = 180 + r() * 300;
      out.push('-fill', rgba(pick(), 0.35), '-draw', `polygon ${x},800 ${x + w / 2},${top} ${x + w},800`);
    }
    return out;
  },
  function grid(r, pick) {
    const out = [];
    for (let row = 0; row < 4; row += 1)
      for (let col = 0; col < 8; col += 1) {
        const x = 170 + col * 150;
        const y = 170 + row * 145;
        out.push('-fill', rgba(pick(), r() < 0.3 ? 0.7 : 0.18), '-draw', `roundrectangle ${x},${y} ${x + 110},${y + 105} 18,18`);
      }
    return out;
  },
  function waves(r, pick) {
    const out = ['-fill', 'none', '-strokewidth', '26'];
    for (let i = 0; i < 4; i += 1) {
      const y = 250 + i * 120 + r() * 40;
      const a = 60 + r() * 90;
      out.push('-stroke', rgba(pick(), 0.55), '-draw', `bezier 0,${y} 375,${y - a} 750,${y + a} 1125,${y - a} 1500,${y}`);
    }
    return [...out, '-stroke', 'none'];
  },
  function stripes(r, pick) {
    const out = [];
    for (let i = 0; i < 6; i += 1) {
      const x = -200 + i * 300 + r() * 80;
      const w = 60 + r() * 120;
      out.push('-fill', rgba(pick(), 0.3), '-draw', `polygon ${x},900 ${x + w},900 ${x + w + 500},0 ${x + 500},0`);
    }
    return out;
  },
];

function drawArgs(card, file) {
  const palette = PALETTES[card.mode];
  const r = random(card.seed);
  const pick = () => palette.accents[Math.floor(r() * palette.accents.length)];
  return [
    '-size',
    `${WIDTH}x${HEIGHT}`,
    '-define',
    'gradient:direction=SouthEast',
    `gradient:${palette.from}-${palette.to}`,
    ...MOTIFS[card.motif % MOTIFS.length](r, pick),
    '-dither',
    'None',
    '-colors',
    '48',
    '-strip',
    '-define',
    'png:compression-level=9',
    `PNG8:${file}`,
  ];
}

function cards(catalog) {
  const list = [];
  for (const mode of catalog.modes) {
    list.push({ filename: `prompt-card-l1-${mode.id}.png`, mode: mode.id, motif: 0, seed: mode.id, title: MODE_TITLES[mode.id], label: mode.label });
    for (const category of mode.categories) {
      const motif = category.unifiedId - 100;
      list.push({ filename: `prompt-card-l2-${category.id}.png`, mode: mode.id, motif, seed: category.id, title: category.label.en, label: category.label });
      for (const template of category.templates)
        list.push({ filename: `prompt-card-l3-${template.id}.png`, mode: mode.id, motif, seed: template.id, title: template.title.en, label: template.title });
    }
  }
  return list;
}

// The provenance of every image, as it is: drawn by this script, nothing taken from elsewhere.
function manifests(list) {
  const origin = 'Drawn for Orvane at build time by frontend/scripts/make-prompt-cards.mjs with ImageMagick; no image or part of one comes from an outside source.';
  const json = {
    generated_at: new Date().toISOString(),
    origin,
    catalog: null,
    count: list.length,
    images: list.map((c) => ({ filename: c.filename, label_zh: c.label.zh, label_en: c.label.en, title: c.title, creator: 'Orvane', source: 'generated' })),
    failures: [],
  };
  const lines = [
    '# Prompt-card images',
    '',
    origin,
    '',
    ...list.map((c) => `- ${c.filename}: "${c.title}", abstract artwork drawn by the Orvane build, 1500 × 900.`),
    '',
  ];
  return { json: `${JSON.stringify(json, null, 2)}\n`, markdown: lines.join('\n') };
}

async function main(outDir) {
  const catalogText = readFileSync(CATALOG, 'utf8');
  const stamp = createHash('sha256').update(catalogText).update(readFileSync(fileURLToPath(import.meta.url))).digest('hex');
  const stampFile = path.join(outDir, '.stamp');
  if (existsSync(stampFile) && readFileSync(stampFile, 'utf8') === stamp) return;
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(outDir, { recursive: true });
  const list = cards(JSON.parse(catalogText));
  const queue = [...list];
  await Promise.all(
    Array.from({ length: JOBS }, async () => {
      for (let card = queue.shift(); card; card = queue.shift()) await run('convert', drawArgs(card, path.join(outDir, card.filename)));
    }),
  );
  const { json, markdown } = manifests(list);
  writeFileSync(path.join(outDir, 'OPENVERSE-SOURCES.json'), json);
  writeFileSync(path.join(outDir, 'OPENVERSE-ATTRIBUTION.md'), markdown);
  writeFileSync(stampFile, stamp);
}

if (!process.argv[2]) {
  console.error('usage: make-prompt-cards.mjs <output folder>');
  process.exit(2);
}
await main(path.resolve(process.argv[2]));
