// Browser test of the interactive waveforms: opens a report page from its file in headless
// Chromium (Debian's, never a downloaded one) and checks that
//   - the page loads with no console error and no failed request (it needs no network),
//   - every view draws its charts, with the record's whole span or the event's window,
//   - a drag zoom changes the shown range on every linked chart, and zooming far enough in
//     shows every recorded sample,
//   - the values read out under the cursor are the record's own (run.csv beside the page),
//   - a channel switched off in the legend is hidden.
//
//   node test_waveform_view.mjs MODULES_DIR PAGE.html RECORD.csv
//   node test_waveform_view.mjs MODULES_DIR PAGE.html --load-only
// RECORD.csv holds the values the page's record was made from (a run's run.csv, a
// validation's validation_series.csv); --load-only checks only that the page loads without
// error and draws its views (a scan's Bode plot, whose magnitudes the page shows in dB).
// Exit 0 when it holds, 1 with the reasons when not, 77 when Chromium is missing (skipped).
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const [modulesDir, page, csvPath] = process.argv.slice(2);
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
if (!fs.existsSync(chromiumPath)) {
    console.log(`SKIP: no Chromium at ${chromiumPath}`);
    process.exit(77);
}
const require = createRequire(path.join(path.resolve(modulesDir), "x.js"));
const { chromium } = require("playwright-core");

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); console.log(`${ok ? "ok  " : "FAIL"} ${what}`); };

const loadOnly = csvPath === "--load-only";
// The CSV: comment lines, the header row, then one row per sample.
const lines = loadOnly ? ["t"] : fs.readFileSync(csvPath, "utf8").trim().split("\n").filter(l => !l.startsWith("#"));
const names = lines[0].split(",");
const rows = lines.slice(1).map(l => l.split(",").map(Number));

const browser = await chromium.launch({
    executablePath: chromiumPath, headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
});
try {
    const context = await browser.newContext({ viewport: { width: 1300, height: 900 } });
    const tab = await context.newPage();
    const errors = [];
    tab.on("console", m => { if (m.type() === "error") errors.push(m.text()); });
    tab.on("pageerror", e => errors.push(String(e)));
    tab.on("requestfailed", r => errors.push(`request failed: ${r.url()}`));
    await tab.goto("file://" + path.resolve(page));
    await tab.waitForFunction(() => window.qm47wave && Object.keys(window.qm47wave.views).length > 0);

    const info = await tab.evaluate(() => Object.entries(window.qm47wave.views).map(([id, v]) => ({
        id, charts: v.plots.length, from: v.plots[0].scales.x.min, to: v.plots[0].scales.x.max,
        full: v.full, event: v.layout.from != null ? [v.layout.from, v.layout.to] : null,
    })));
    check(info.length >= 1, `views drawn: ${info.map(v => `${v.id} (${v.charts} charts)`).join(", ")}`);
    for (const v of info) {
        const want = v.event ?? v.full;
        check(Math.abs(v.from - Math.max(want[0], v.full[0])) < 1e-9 && Math.abs(v.to - Math.min(want[1], v.full[1])) < 1e-9,
              `${v.id} first shows ${v.from.toFixed(4)} … ${v.to.toFixed(4)} s (asked ${want[0]} … ${want[1]})`);
    }

    if (loadOnly) {
        check(errors.length === 0, `no console error${errors.length ? ": " + errors.join("; ") : ""}`);
        await browser.close();
        if (failures.length) { console.log(`${failures.length} failed:\n  ${failures.join("\n  ")}`); process.exit(1); }
        console.log("all checks held");
        process.exit(0);
    }
    // Drag a zoom over the middle fifth of the run view's first chart.
    const runView = info[0];
    const over = tab.locator(`#${runView.id} .u-over`).first();
    await over.scrollIntoViewIfNeeded();
    const box = await over.boundingBox();
    const y = box.y + box.height / 2;
    await tab.mouse.move(box.x + box.width * 0.4, y);
    await tab.mouse.down();
    await tab.mouse.move(box.x + box.width * 0.5, y, { steps: 5 });
    await tab.mouse.move(box.x + box.width * 0.6, y, { steps: 5 });
    await tab.mouse.up();
    const zoomed = await tab.evaluate(id => window.qm47wave.views[id].plots.map(p => [p.scales.x.min, p.scales.x.max]),
                                      runView.id);
    const span = runView.to - runView.from;
    check(zoomed[0][1] - zoomed[0][0] < 0.3 * span && zoomed[0][0] > runView.from + 0.3 * span,
          `drag zoom: ${zoomed[0][0].toFixed(4)} … ${zoomed[0][1].toFixed(4)} s of ${span.toFixed(3)} s`);
    check(zoomed.every(r => r[0] === zoomed[0][0] && r[1] === zoomed[0][1]), "every chart of the view shows the same span");

    // Zoom in on one row of run.csv so that every sample is drawn, and hover it.
    const t = names.indexOf("t") >= 0 ? names.indexOf("t") : 0;
    const row = rows[Math.floor(rows.length * 0.55)];
    const tc = row[t];
    await tab.evaluate(([id, a, b]) => window.qm47wave.views[id].setRange(a, b), [runView.id, tc - 0.004, tc + 0.004]);
    const raw = await tab.evaluate(id => document.getElementById(id).dataset.raw, runView.id);
    check(raw === "1", "zoomed in, every recorded sample is drawn");
    const pos = await tab.evaluate(([id, tc]) => {
        const u = window.qm47wave.views[id].plots[0];
        return { x: u.valToPos(tc, "x"), h: u.over.clientHeight };
    }, [runView.id, tc]);
    const ob = await over.boundingBox();
    await tab.mouse.move(ob.x + pos.x, ob.y + pos.h / 2);
    await tab.waitForTimeout(100);
    const legend = await tab.evaluate(id => {
        const root = document.getElementById(id);
        return [...root.querySelectorAll(".u-legend")].map(l => [...l.querySelectorAll("tr")].map(tr => [
            tr.querySelector(".u-label")?.textContent, tr.querySelector(".u-value")?.textContent]));
    }, runView.id);
    const shownTime = Number(legend[0][0][1]);
    check(Math.abs(shownTime - tc) < 1e-9, `read-out time ${legend[0][0][1]} s is the row's ${tc}`);
    // The charts' series in order of their channels.
    const seriesChannels = await tab.evaluate(id => window.qm47wave.views[id].layout.charts.map(c => c.series.map(s =>
        window.qm47wave.records[s.record].channels[s.channel].name)), runView.id);
    let compared = 0;
    seriesChannels.forEach((chans, ci) => chans.forEach((name, si) => {
        const col = names.indexOf(name);
        if (col < 0) return;
        const shown = Number(legend[ci][si + 1][1]);
        const want = row[col];
        const ok = Math.abs(shown - want) <= 1e-6 * Math.max(1, Math.abs(want));
        if (!ok) failures.push(`${name} at ${tc} s: read out ${legend[ci][si + 1][1]}, run.csv has ${want}`);
        compared++;
    }));
    check(compared >= 5 && !failures.some(f => f.includes("read out")),
          `${compared} values under the cursor match ${path.basename(csvPath)}`);

    // A channel switched off in the legend.
    const firstLabel = tab.locator(`#${runView.id} .u-legend .u-series`).nth(1);
    await firstLabel.click();
    const shown = await tab.evaluate(id => window.qm47wave.views[id].plots[0].series[1].show, runView.id);
    check(shown === false, "a channel clicked in the legend is switched off");

    await tab.screenshot({ path: path.join(path.dirname(path.resolve(page)), "report-screenshot.png"), fullPage: false });
    check(errors.length === 0, `no console error${errors.length ? ": " + errors.join("; ") : ""}`);
} finally {
    await browser.close();
}
if (failures.length) {
    console.log(`${failures.length} failed:\n  ${failures.join("\n  ")}`);
    process.exit(1);
}
console.log("all checks held");
