// Opens an exported workflow.html from its file in headless Chromium, waits
// for the runtime check, presses the first step's button and prints what the
// page shows as one JSON line: {"status": ..., "output": ...}.
// Usage: node open_exported_page.mjs <playwright-core dir> <workflow.html>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [playwrightDir, htmlPath] = process.argv.slice(2);
const { chromium } = await import(pathToFileURL(path.join(playwrightDir, 'index.mjs')).href);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(htmlPath).href);
  const status = page.locator('#runtime-status');
  await page.waitForFunction(() => !document.getElementById('runtime-status').textContent.startsWith('正在连接'));
  const button = page.locator('article.step button').first();
  await button.click();
  const output = page.locator('article.step pre').first();
  await page.waitForFunction(() => {
    const pre = document.querySelector('article.step pre');
    return pre && pre.textContent !== '正在执行...' && !document.querySelector('article.step button').disabled;
  });
  console.log(JSON.stringify({ status: await status.textContent(), output: await output.textContent() }));
} finally {
  await browser.close();
}
