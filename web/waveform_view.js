// Interactive waveforms of qm47sim's HTML reports, drawn with uPlot (inlined into the page
// beside this file). A page declares its records once with qm47wave.data() and any number of
// views over them with qm47wave.view(); every view is a stack of charts on one time axis.
//
// Records of any length stay fast: what a chart draws is computed for its visible range, as
// the lowest and highest value of each pixel column (in the order they occur) when the range
// holds more samples than twice the chart's width, else every sample as recorded. Zooming in
// thus ends at the record's full resolution.
//
// Mouse: drag to zoom in on a span, wheel to zoom around the cursor, shift+wheel to pan,
// double click for the whole record; the legend reads out the time and the values under the
// cursor and switches channels on and off.
(function () {
    "use strict";
    const records = {};
    const PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                     "#17becf", "#7f7f7f", "#bcbd22"];

    function decode(text, Type) {
        const bin = atob(text);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        return new Type(bytes.buffer);
    }

    // First index with time[i] >= t.
    function lowerBound(time, t) {
        let lo = 0, hi = time.length;
        while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (time[mid] < t) lo = mid + 1; else hi = mid;
        }
        return lo;
    }

    function fmtValue(v) {
        if (v == null || !isFinite(v)) return "–";
        return Number(v.toPrecision(7)).toString();
    }

    // Value of a requirement line (points [t, v], held until the next point) at time t.
    function stepAt(line, t) {
        const ts = line.t, vs = line.v;
        if (!ts.length || t < ts[0] || t > ts[ts.length - 1]) return null;
        let i = lowerBound(ts, t);
        if (i >= ts.length || ts[i] > t) i--;
        i = Math.max(0, i);
        if (line.linear && i + 1 < ts.length && ts[i + 1] > ts[i])
            return vs[i] + (vs[i + 1] - vs[i]) * (t - ts[i]) / (ts[i + 1] - ts[i]);
        return vs[i];
    }

    // The drawn data of one chart over [a, b] at `width` pixels.
    function compute(chart, a, b, width) {
        const parts = chart.series.map(s => {
            const rec = records[s.record];
            const i0 = Math.max(0, lowerBound(rec.time, a) - 1);
            const i1 = Math.min(rec.time.length, lowerBound(rec.time, b) + 1);
            return { rec, values: rec.channels[s.channel].values, i0, i1 };
        });
        const bins = Math.max(16, Math.floor(width));
        const raw = parts.every(p => p.i1 - p.i0 <= 2 * bins);
        let xs, ys;
        if (raw) {
            const records_ = [...new Set(parts.map(p => p.rec))];
            if (records_.length === 1) {
                const p = parts[0];
                xs = Array.from(p.rec.time.subarray(p.i0, p.i1));
                ys = parts.map(q => Array.from(q.values.subarray(q.i0, q.i1)));
            } else {
                const set = new Set();
                parts.forEach(p => { for (let i = p.i0; i < p.i1; i++) set.add(p.rec.time[i]); });
                xs = Array.from(set).sort((x, y) => x - y);
                ys = parts.map(p => {
                    const out = new Array(xs.length).fill(null);
                    let j = 0;
                    for (let i = p.i0; i < p.i1; i++) {
                        const t = p.rec.time[i];
                        while (xs[j] < t) j++;
                        out[j] = p.values[i];
                    }
                    return out;
                });
            }
        } else {
            const dx = (b - a) / bins;
            xs = new Array(2 * bins);
            for (let k = 0; k < bins; k++) { xs[2 * k] = a + k * dx; xs[2 * k + 1] = a + (k + 0.5) * dx; }
            ys = parts.map(p => {
                const lo = new Array(bins).fill(Infinity), hi = new Array(bins).fill(-Infinity);
                const loAt = new Array(bins).fill(0), hiAt = new Array(bins).fill(0);
                const t = p.rec.time;
                for (let i = p.i0; i < p.i1; i++) {
                    const k = Math.floor((t[i] - a) / dx);
                    if (k < 0 || k >= bins) continue;
                    const v = p.values[i];
                    if (!(v >= lo[k])) { lo[k] = v; loAt[k] = i; }
                    if (!(v <= hi[k])) { hi[k] = v; hiAt[k] = i; }
                }
                const out = new Array(2 * bins);
                for (let k = 0; k < bins; k++) {
                    if (lo[k] === Infinity) { out[2 * k] = out[2 * k + 1] = null; continue; }
                    const first = loAt[k] <= hiAt[k];
                    out[2 * k] = first ? lo[k] : hi[k];
                    out[2 * k + 1] = first ? hi[k] : lo[k];
                }
                return out;
            });
        }
        const lines = (chart.lines || []).map(l => xs.map(x => stepAt(l, x)));
        return { data: [xs, ...ys, ...lines], raw };
    }

    // Tick labels with as many decimals as their spacing needs.
    function tickText(u, splits) {
        const step = splits.length > 1 ? Math.abs(splits[1] - splits[0]) : 1;
        let decimals = 0;
        while (decimals < 12 && step > 0 && Math.abs(step * 10 ** decimals - Math.round(step * 10 ** decimals)) > 1e-6 * step * 10 ** decimals)
            decimals++;
        return splits.map(v => v.toFixed(decimals));
    }

    function yRange(u, data) {
        let lo = Infinity, hi = -Infinity;
        for (let s = 1; s < data.length; s++) {
            if (!u.series[s].show) continue;
            for (const v of data[s]) if (v != null && isFinite(v)) { if (v < lo) lo = v; if (v > hi) hi = v; }
        }
        if (lo === Infinity) return [0, 1];
        const pad = hi > lo ? 0.05 * (hi - lo) : Math.max(Math.abs(hi) * 0.05, 0.5);
        return [lo - pad, hi + pad];
    }

    function view(elementId, layout) {
        const root = document.getElementById(elementId);
        if (!root || typeof uPlot === "undefined") return;
        let t0 = Infinity, t1 = -Infinity;
        layout.charts.forEach(c => c.series.forEach(s => {
            const time = records[s.record].time;
            if (time.length) { t0 = Math.min(t0, time[0]); t1 = Math.max(t1, time[time.length - 1]); }
        }));
        if (!(t1 > t0)) t1 = t0 + 1;
        const full = [t0, t1];
        const start = [Math.max(t0, layout.from ?? t0), Math.min(t1, layout.to ?? t1)];
        if (!(start[1] > start[0])) { start[0] = t0; start[1] = t1; }
        const plots = [];
        let busy = false;
        const status = document.createElement("div");
        status.className = "qm47-wave-status";

        const bar = document.createElement("div");
        bar.className = "qm47-wave-bar";
        const button = (text, title, fn) => {
            const b = document.createElement("button");
            b.type = "button"; b.textContent = text; b.title = title;
            b.addEventListener("click", fn);
            bar.appendChild(b);
        };
        let shown = start.slice();
        const current = () => shown;
        const setRange = (a, b) => {
            const span = Math.min(b - a, full[1] - full[0]);
            if (a < full[0]) { a = full[0]; b = a + span; }
            if (b > full[1]) { b = full[1]; a = b - span; }
            sync(a, b);
        };
        // Zoom and pan in the axis' own measure (logarithmic for frequencies).
        const fwd = v => layout.logX ? Math.log(v) : v, back = v => layout.logX ? Math.exp(v) : v;
        const zoom = (f, at) => {
            const [a, b] = current().map(fwd);
            const c = at != null ? fwd(at) : (a + b) / 2;
            setRange(back(c - (c - a) * f), back(c + (b - c) * f));
        };
        const pan = f => { const [a, b] = current().map(fwd); setRange(back(a + f * (b - a)), back(b + f * (b - a))); };
        button("whole record", "show the whole record (or double click a chart)", () => setRange(full[0], full[1]));
        if (layout.from != null) button("start view", "back to the span shown first", () => setRange(start[0], start[1]));
        button("−", "zoom out", () => zoom(2));
        button("+", "zoom in", () => zoom(0.5));
        button("◀", "pan back", () => pan(-0.25));
        button("▶", "pan forward", () => pan(0.25));
        bar.appendChild(status);
        root.appendChild(bar);

        const redraw = (u, chart, a, b) => {
            const { data, raw } = compute(chart, a, b, u.bbox.width / devicePixelRatio);
            const [lo, hi] = yRange(u, data);
            u.setData(data, false);
            // Once more after the data: the chart finds the samples in view anew.
            u.setScale("x", { min: a, max: b });
            u.setScale("y", { min: lo, max: hi });
            return raw;
        };

        // Every chart to the span of `u`, drawn anew for it.
        const sync = (a, b) => {
            if (busy || !(b > a)) return;
            busy = true;
            try {
                let raw = true;
                plots.forEach((p, i) => { raw = redraw(p, layout.charts[i], a, b) && raw; });
                shown = [a, b];
                const unit = layout.logX ? " Hz" : " s";
                status.textContent = `${fmtValue(a)}${unit} … ${fmtValue(b)}${unit}` +
                    (raw ? " · every recorded sample" : " · lowest and highest value per pixel");
                root.dataset.from = a; root.dataset.to = b; root.dataset.raw = raw ? "1" : "0";
            } finally { busy = false; }
        };
        const width = () => Math.max(320, root.clientWidth - 10);
        layout.charts.forEach((chart, ci) => {
            const box = document.createElement("div");
            box.className = "qm47-wave-chart";
            root.appendChild(box);
            const xLabel = layout.xLabel || "time (s)";
            const series = [{ label: xLabel, value: (u, v) => fmtValue(v) }];
            chart.series.forEach((s, k) => series.push({
                label: s.label, stroke: s.color || PALETTE[k % PALETTE.length], width: 1,
                spanGaps: true, value: (u, v) => fmtValue(v),
            }));
            (chart.lines || []).forEach(l => series.push({
                label: l.label, stroke: l.color || "#b00020", width: 1.5, dash: [6, 4], spanGaps: false,
                value: (u, v) => fmtValue(v),
            }));
            const opts = {
                title: chart.title, width: width(), height: chart.height || 220,
                scales: { x: { time: false, min: start[0], max: start[1], auto: false, distr: layout.logX ? 3 : 1,
                               range: (u, lo, hi) => [lo, hi] },
                          y: { auto: false } },
                axes: [{ label: ci === layout.charts.length - 1 ? xLabel : "", values: layout.logX ? undefined : tickText },
                       { label: chart.unit || "", size: 70, values: tickText }],
                series,
                cursor: { sync: { key: elementId, setSeries: false }, drag: { x: true, y: false, setScale: true },
                          bind: { dblclick: () => () => { setRange(full[0], full[1]); return null; } } },
                legend: { live: true },
                hooks: {
                    setScale: [(u, key) => { if (key === "x" && plots.length === layout.charts.length) sync(u.scales.x.min, u.scales.x.max); }],
                    setSeries: [(u) => { if (!busy) { const d = u.data; const [lo, hi] = yRange(u, d); u.setScale("y", { min: lo, max: hi }); } }],
                },
            };
            const u = new uPlot(opts, compute(chart, start[0], start[1], opts.width).data, box);
            u.over.addEventListener("wheel", e => {
                e.preventDefault();
                const [a, b] = current();
                if (e.shiftKey) pan(Math.sign(e.deltaY || e.deltaX) * 0.1);
                else zoom(e.deltaY > 0 ? 1.25 : 0.8, u.posToVal(e.offsetX, "x"));
            }, { passive: false });
            plots.push(u);
        });
        // First drawing at the charts' own pixel width, with the status line filled in.
        sync(start[0], start[1]);
        window.addEventListener("resize", () => plots.forEach(p => p.setSize({ width: width(), height: p.height })));
        root.qm47plots = plots;
        views[elementId] = { plots, setRange, full, layout };
    }
    const views = {};

    window.qm47wave = {
        data(id, d) {
            records[id] = {
                time: decode(d.time, Float64Array),
                channels: d.channels.map(c => ({ name: c.name, unit: c.unit, values: decode(c.values, Float32Array) })),
            };
        },
        view(elementId, layout) {
            const run = () => view(elementId, layout);
            if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", run); else run();
        },
        records, views,
    };
})();
