// The report page. Everything it shows comes from the one data object given to render(), so
// that a live view could later feed it the same object as a run goes on. Series are kept
// whole in typed arrays; what each plot is given is reduced to the frames in view, at most
// a minimum and a maximum per pixel column, so a long run draws as fast as a short one and
// zooming in shows every frame again.
"use strict";
var vistrelReport = (function () {
  const colors = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                  "#17becf", "#7f7f7f", "#bcbd22"];
  const state = { data: null, plots: [], first: 0, last: 0, lo: 0, hi: 1, cursor: null,
                  selected: null, drag: null, pending: false };
  const api = { ready: false, drawMs: null, render, select, setView, plotted, visibleLog,
                state };

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function bytesOf(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  // See report.cpp: frames as [step, count] runs, values as float32/float64 (with run
  // counts when equal values repeat).
  function decodeSeries(s) {
    const n = s.points;
    const frames = new Float64Array(n);
    let f = 0, i = 0;
    for (let r = 0; r + 1 < s.frames.length; r += 2) {
      const step = s.frames[r], count = s.frames[r + 1];
      for (let c = 0; c < count; c++) { f += step; frames[i++] = f; }
    }
    const buffer = bytesOf(s.values.data);
    const kept = s.values.type === "f32" ? new Float32Array(buffer) : new Float64Array(buffer);
    let values = kept;
    if (s.values.counts) {
      const counts = new Uint32Array(bytesOf(s.values.counts));
      values = new Float64Array(n);
      let at = 0;
      for (let k = 0; k < counts.length; k++) {
        values.fill(kept[k], at, at + counts[k]);
        at += counts[k];
      }
    }
    return { name: s.name, style: s.style, frames, values };
  }

  function lowerBound(a, x) {
    let lo = 0, hi = a.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (a[mid] < x) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // The points to draw of frames lo..hi in `columns` pixel columns; a null breaks the line
  // where frames were not published.
  function reduce(s, lo, hi, columns) {
    const f = s.frames, v = s.values;
    let i0 = lowerBound(f, lo), i1 = lowerBound(f, hi + 1);
    // One point beyond each edge, so that lines run to the plot's sides.
    if (i0 > 0) i0--;
    if (i1 < f.length) i1++;
    const joined = s.style !== "points";
    const out = [];
    if (i1 - i0 <= columns * 2) {
      for (let i = i0; i < i1; i++) {
        if (joined && i > i0 && f[i] - f[i - 1] > 1) out.push({ x: (f[i] + f[i - 1]) / 2, y: null });
        out.push({ x: f[i], y: v[i] });
      }
      return out;
    }
    const width = (hi - lo + 1) / columns;
    let i = i0, previous = null;
    while (i < i1) {
      const end = lo + (Math.floor((f[i] - lo) / width) + 1) * width;
      let min = i, max = i, gap = false, j = i + 1;
      for (; j < i1 && f[j] < end; j++) {
        if (v[j] < v[min]) min = j;
        if (v[j] > v[max]) max = j;
        if (f[j] - f[j - 1] > 1) gap = true;
      }
      // A column with frames missing inside stands alone, not joined to its neighbours.
      if (joined && previous !== null && (gap || f[i] - previous > 1)) {
        out.push({ x: (f[i] + previous) / 2, y: null });
      }
      const a = Math.min(min, max), b = Math.max(min, max);
      out.push({ x: f[a], y: v[a] });
      if (b !== a) out.push({ x: f[b], y: v[b] });
      if (joined && gap) out.push({ x: f[j - 1], y: null });
      previous = f[j - 1];
      i = j;
    }
    return out;
  }

  function format(v, style) {
    if (style === "step" && (v === 0 || v === 1)) return v ? "true" : "false";
    if (Number.isNaN(v)) return "NaN";
    return Number.isInteger(v) ? String(v) : String(+v.toPrecision(7));
  }

  const cursorPlugin = {
    id: "vistrelCursor",
    afterDatasetsDraw(chart) {
      const x = chart.scales.x, area = chart.chartArea, ctx = chart.ctx;
      ctx.save();
      if (state.drag && state.drag.chart === chart && state.drag.to !== null) {
        const a = x.getPixelForValue(state.drag.from), b = x.getPixelForValue(state.drag.to);
        ctx.fillStyle = "rgba(232, 89, 12, 0.15)";
        ctx.fillRect(Math.min(a, b), area.top, Math.abs(b - a), area.bottom - area.top);
      }
      if (state.cursor !== null && state.cursor >= state.lo && state.cursor <= state.hi) {
        const px = x.getPixelForValue(state.cursor);
        ctx.strokeStyle = "#e8590c";
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(px, area.top);
        ctx.lineTo(px, area.bottom);
        ctx.stroke();
      }
      ctx.restore();
    },
  };

  function frameAt(chart, event) {
    const rect = chart.canvas.getBoundingClientRect();
    const value = chart.scales.x.getValueForPixel(event.clientX - rect.left);
    return Math.max(state.first, Math.min(state.last, Math.round(value)));
  }

  function hookMouse(plot) {
    const canvas = plot.chart.canvas;
    canvas.addEventListener("mousedown", (e) => {
      state.drag = { chart: plot.chart, from: frameAt(plot.chart, e), to: null, x: e.clientX };
    });
    canvas.addEventListener("mousemove", (e) => {
      const frame = frameAt(plot.chart, e);
      if (state.drag && state.drag.chart === plot.chart && Math.abs(e.clientX - state.drag.x) > 4) {
        state.drag.to = frame;
      }
      setCursor(frame);
    });
    window.addEventListener("mouseup", () => {
      const drag = state.drag;
      if (!drag || drag.chart !== plot.chart) return;
      state.drag = null;
      if (drag.to !== null && drag.to !== drag.from) {
        setView(Math.min(drag.from, drag.to), Math.max(drag.from, drag.to));
      } else {
        redraw();
      }
    });
    canvas.addEventListener("dblclick", () => setView(state.first, state.last));
  }

  function makeChart(plot, canvas, series, booleans) {
    const datasets = series.map((s, k) => ({
      label: s.name, data: [], borderColor: colors[k % colors.length],
      backgroundColor: colors[k % colors.length], borderWidth: 1.5, pointRadius: 0,
      stepped: s.style === "step" ? "after" : false, showLine: s.style !== "points",
      spanGaps: false,
    }));
    const y = booleans
      ? { min: -0.15, max: 1.15, ticks: { stepSize: 1, callback: (v) => (v === 1 ? "true" : v === 0 ? "false" : "") } }
      : { ticks: { maxTicksLimit: 5 } };
    return new Chart(canvas, {
      type: "line",
      data: { datasets },
      options: {
        animation: false, parsing: false, normalized: true, responsive: true,
        maintainAspectRatio: false, events: ["click"],
        // A new width has other pixel columns.
        onResize: () => requestAnimationFrame(() => update(plot)),
        scales: { x: { type: "linear", min: state.lo, max: state.hi,
                       ticks: { maxTicksLimit: 8, precision: 0 } }, y },
        plugins: { legend: { display: series.length > 1, labels: { boxWidth: 10, font: { size: 10 } } },
                   tooltip: { enabled: false } },
      },
      plugins: [cursorPlugin],
    });
  }

  function addPlot(container, port) {
    const div = el("div", "plot");
    const head = el("div");
    const title = el("span", "title", port.block + "." + port.port);
    title.addEventListener("click", () => select(port.block));
    head.append(title, " ", el("span", "datatype", port.datatype));
    const readout = el("div", "readout");
    div.append(head, readout);
    const series = port.series.map(decodeSeries);
    const points = series.reduce((n, s) => n + s.frames.length, 0);
    const plot = { port, div, readout, series, chart: null, points };
    div.dataset.block = port.block;
    div.dataset.port = port.port;
    // In the page before its chart is made, so that the chart has its width.
    container.append(div);
    if (series.length === 0) {
      readout.textContent = "no numbers to plot in this record";
    } else {
      const frame = el("div", "frame");
      const canvas = el("canvas");
      frame.append(canvas);
      div.append(frame);
      if (points === 0) readout.textContent = "nothing was published";
      plot.chart = makeChart(plot, canvas, series, series.every((s) => s.style === "step"));
      hookMouse(plot);
    }
    state.plots.push(plot);
    return plot;
  }

  function update(plot) {
    const chart = plot.chart;
    if (!chart) return;
    const columns = Math.max(50, Math.round(chart.chartArea && chart.chartArea.right > chart.chartArea.left
      ? chart.chartArea.right - chart.chartArea.left : chart.canvas.parentNode.clientWidth));
    let drawn = 0;
    plot.series.forEach((s, k) => {
      const data = reduce(s, state.lo, state.hi, columns);
      chart.data.datasets[k].data = data;
      drawn += data.length;
    });
    const radius = drawn < 400 ? 2.5 : 0;
    plot.series.forEach((s, k) => {
      chart.data.datasets[k].pointRadius = s.style === "points" ? Math.max(radius, 1.5) : radius;
    });
    chart.options.scales.x.min = state.lo;
    chart.options.scales.x.max = state.hi;
    // Not "none": that mode keeps the points' resolved options, radius included.
    chart.update();
  }

  function redraw() {
    for (const plot of state.plots) if (plot.chart) plot.chart.draw();
  }

  function setView(lo, hi) {
    state.lo = lo;
    state.hi = Math.max(hi, lo + 1);
    document.getElementById("view").textContent =
      "frames " + state.lo + "–" + state.hi + (lo === state.first && hi === state.last ? " (whole run)" : "");
    for (const plot of state.plots) update(plot);
  }

  function readoutText(plot, frame) {
    if (plot.series.length === 0 || plot.points === 0) return plot.readout.textContent;
    const parts = [];
    for (const s of plot.series) {
      const values = [];
      for (let i = lowerBound(s.frames, frame); i < s.frames.length && s.frames[i] === frame; i++) {
        values.push(format(s.values[i], s.style));
        if (values.length === 8) { values.push("…"); break; }
      }
      if (values.length) parts.push((plot.series.length > 1 ? s.name + " = " : "") + values.join(", "));
    }
    return "frame " + frame + ": " + (parts.length ? parts.join("; ") : "–");
  }

  function setCursor(frame) {
    state.cursor = frame;
    document.getElementById("cursor").textContent = "frame " + frame;
    if (state.pending) return;
    state.pending = true;
    requestAnimationFrame(() => {
      state.pending = false;
      for (const plot of state.plots) {
        if (plot.port.block !== null) plot.readout.textContent = readoutText(plot, state.cursor);
      }
      redraw();
    });
  }

  // A block path ("optics/opticsd_inbound") covers itself and its children; a top-level
  // name covers its leaves.
  function covers(selected, block) {
    return block === selected || block.startsWith(selected + "/") || selected.startsWith(block + "/");
  }

  function select(path) {
    state.selected = path || null;
    const sel = state.selected;
    document.getElementById("selection").textContent = sel ? "selected: " + sel : "";
    document.getElementById("clear-selection").hidden = !sel;
    document.querySelectorAll("#graph g.node").forEach((g) => {
      g.classList.toggle("selected", !!sel && covers(sel, g.dataset.block || ""));
    });
    for (const plot of state.plots) {
      if (plot.port.block === null) continue;
      const mine = !!sel && covers(sel, plot.port.block);
      plot.div.classList.toggle("selected", mine);
    }
    document.querySelectorAll("tr[data-block]").forEach((tr) => {
      tr.classList.toggle("selected", !!sel && covers(sel, tr.dataset.block));
    });
    renderLog();
  }

  function visibleLog() {
    const level = Number(document.getElementById("log-level").value);
    return state.data.log.filter((l) => l[0] <= level && (!state.selected || covers(state.selected, l[1])));
  }

  function renderLog() {
    const list = document.getElementById("log-list");
    const lines = visibleLog();
    const shown = lines.slice(0, 5000);
    list.replaceChildren(...shown.map((l) => {
      const div = el("div", "line level-" + l[0],
                     "[" + l[0] + "] " + (l[2] < 0 ? "before frame 0" : "frame " + l[2]) + "  " + l[1] + ": " + l[3]);
      div.dataset.block = l[1];
      div.dataset.level = l[0];
      return div;
    }));
    document.getElementById("log-count").textContent =
      lines.length + " of " + state.data.log.length + " lines" +
      (state.selected ? " (block " + state.selected + ")" : "") +
      (lines.length > shown.length ? "; the first " + shown.length + " shown" : "") +
      (state.data.log_left_out ? "; " + state.data.log_left_out + " later lines were not kept" : "");
  }

  function table(headers, rows, sortable) {
    const t = el("table", sortable ? "sortable" : "");
    const head = el("tr");
    headers.forEach((h, k) => {
      const th = el("th", "", h.label);
      if (sortable) {
        th.addEventListener("click", () => {
          const down = t.dataset.sorted === String(k) && t.dataset.order !== "down";
          t.dataset.sorted = k;
          t.dataset.order = down ? "down" : "up";
          const body = Array.from(t.querySelectorAll("tr")).slice(1);
          body.sort((a, b) => {
            const x = a.children[k].dataset.sort, y = b.children[k].dataset.sort;
            const c = h.numeric ? Number(x) - Number(y) : x.localeCompare(y);
            return down ? -c : c;
          });
          t.append(...body);
        });
      }
      head.append(th);
    });
    t.append(head);
    for (const row of rows) {
      const tr = el("tr");
      if (row.block) {
        tr.dataset.block = row.block;
        tr.addEventListener("click", () => select(row.block));
      }
      row.cells.forEach((c, k) => {
        const td = el("td", headers[k].numeric ? "num" : headers[k].json ? "json" : "", c.text);
        td.dataset.sort = c.sort !== undefined ? c.sort : c.text;
        tr.append(td);
      });
      t.append(tr);
    }
    return t;
  }

  function renderGraph(graph) {
    const box = document.getElementById("graph");
    if (!graph.svg) {
      box.append(el("div", "note", graph.error || "no graph"));
      return;
    }
    box.innerHTML = graph.svg;
    box.querySelectorAll("g.node").forEach((g) => {
      const title = g.querySelector("title");
      const name = title ? title.textContent.split(":")[0] : "";
      g.dataset.block = name;
      g.addEventListener("click", () => select(state.selected === name ? null : name));
    });
  }

  function renderStats(stats) {
    const timed = stats.timed;
    const headers = [{ label: "block" }, { label: "runs", numeric: true }, { label: "exceptions", numeric: true }];
    if (timed) {
      headers.push({ label: "ms in all", numeric: true }, { label: "µs each", numeric: true },
                   { label: "% of the loop", numeric: true });
    }
    const rows = stats.blocks.map((b) => {
      const cells = [{ text: b.block }, { text: String(b.runs) }, { text: String(b.exceptions) }];
      if (timed) {
        cells.push({ text: b.ms.toFixed(3), sort: b.ms }, { text: b.us_each.toFixed(2), sort: b.us_each },
                   { text: b.loop_share.toFixed(2), sort: b.loop_share });
      }
      return { block: b.block, cells };
    });
    document.getElementById("stats").append(table(headers, rows, true));
    document.getElementById("stats-note").textContent = timed ? "Click a heading to sort."
      : "Click a heading to sort. Run with --stats or --trace for the times (timing is off otherwise, so the run costs what it does without the report).";
    let loop = "the loop ran " + stats.loop_ms.toFixed(3) + " ms";
    if (timed) {
      loop += "; " + stats.bus_dispatches + " bus dispatches (" + stats.bus_ms.toFixed(3) + " ms), " +
              stats.timers + " timers (" + stats.timer_ms.toFixed(3) + " ms)";
    }
    loop += "; signals dropped (sender not the owner of the service's name): " + stats.signals_dropped;
    document.getElementById("loop").textContent = loop;
  }

  function renderFacts(facts) {
    const rows = [];
    for (const f of facts) {
      for (const [key, value] of Object.entries(f.facts)) {
        rows.push({ block: f.block, cells: [{ text: f.block }, { text: key }, { text: JSON.stringify(value) }] });
      }
    }
    document.getElementById("facts").append(
      rows.length ? table([{ label: "block" }, { label: "fact" }, { label: "value", json: true }], rows, false)
                  : el("div", "note", "no block returned facts"));
  }

  function renderSections(lines) {
    const rows = lines.filter((l) => l && typeof l === "object").map((l) => {
      const rest = Object.assign({}, l);
      delete rest.section;
      delete rest.frame;
      return { cells: [{ text: String(l.section) }, { text: l.frame === undefined ? "" : String(l.frame) },
                       { text: JSON.stringify(rest) }] };
    });
    document.getElementById("sections").append(
      rows.length ? table([{ label: "section" }, { label: "frame" }, { label: "what it read back", json: true }], rows, false)
                  : el("div", "note", "no section read anything back"));
  }

  function renderRuns(runs) {
    if (!runs.length) {
      document.getElementById("runs-note").textContent =
        "Run with --trace as well to see each block's run durations over frames.";
      document.getElementById("runs-frame").hidden = true;
      return;
    }
    const widest = Math.max(...runs.map((r) => r.bucket || 0));
    if (widest > 0) {
      document.getElementById("runs-note").textContent =
        "Too many runs to keep each: where a block ran that often, the shortest and the longest " +
        "run of every " + widest + " frames (or fewer) are shown.";
    }
    const series = runs.map(decodeSeries);
    const plot = { port: { block: null }, div: null, readout: null, series, chart: null,
                   points: series.reduce((n, s) => n + s.frames.length, 0) };
    plot.chart = makeChart(plot, document.getElementById("runs"), series, false);
    hookMouse(plot);
    state.plots.push(plot);
  }

  function render(data) {
    const began = performance.now();
    state.data = data;
    state.plots = [];
    let first = Infinity, last = -Infinity;
    const seen = (s) => {
      if (s.points) {
        let f = 0;
        for (let r = 0; r + 1 < s.frames.length; r += 2) {
          f += s.frames[r];
          first = Math.min(first, f);
          f += s.frames[r] * (s.frames[r + 1] - 1);
          last = Math.max(last, f);
        }
      }
    };
    data.ports.forEach((p) => p.series.forEach(seen));
    data.runs.forEach(seen);
    if (data.last_frame >= 0) last = Math.max(last, data.last_frame);
    if (!Number.isFinite(first)) first = 0;
    if (!Number.isFinite(last)) last = first + 1;
    state.first = Math.min(first, 0);
    state.last = last;
    state.lo = state.first;
    state.hi = Math.max(state.last, state.first + 1);
    document.getElementById("pipeline").textContent =
      data.pipeline + ", frames " + state.first + "–" + state.last;
    renderGraph(data.graph);
    const plots = document.getElementById("plots");
    if (!data.ports.length) plots.append(el("div", "note", "no port is recorded (the file's \"record\")"));
    data.ports.forEach((p) => addPlot(plots, p));
    renderRuns(data.runs);
    renderStats(data.stats);
    renderFacts(data.facts);
    renderSections(data.sections);
    document.getElementById("log-level").addEventListener("change", renderLog);
    document.getElementById("reset-zoom").addEventListener("click", () => setView(state.first, state.last));
    document.getElementById("clear-selection").addEventListener("click", () => select(null));
    setView(state.lo, state.hi);
    setCursor(state.last);
    // "#select=optics" in the address selects a block from the start.
    const named = /^#select=(.+)$/.exec(window.location.hash);
    select(named ? decodeURIComponent(named[1]) : null);
    // Drawn once the browser has painted the plots.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      api.drawMs = performance.now() - began;
      api.ready = true;
    }));
  }

  function plotted(block, port) {
    const plot = state.plots.find((p) => p.port.block === block && p.port.port === port);
    if (!plot || !plot.chart) return null;
    // As drawn: a null value is a break in the line.
    return plot.chart.data.datasets.map((ds, k) => ({
      label: ds.label, style: plot.series[k].style, points: ds.data.map((p) => [p.x, p.y]) }));
  }

  return api;
})();
