#!/usr/bin/env python3
"""Draws report.pdf of a qm47sim study folder: `qm47sim report DIR --pdf` gathers the verdicts
the study's own functions gave into a JSON document of the report's contents on standard
input; this script only lays them out (a title page, the verdict tables, the key figures) with
matplotlib's PDF backend. It judges nothing.

    tools/pdf_report.py OUT.pdf < contents.json
"""
import hashlib
import json
import os
import sys
import textwrap

import matplotlib

matplotlib.use("pdf")
import matplotlib.image as mpimg  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.backends.backend_pdf import PdfPages  # noqa: E402

A4 = (8.27, 11.69)
ROWS_PER_PAGE = 38
GREEN, RED, GREY, AMBER = "#cdeccd", "#f6c9c9", "#e4e4e4", "#f8e3b5"


def sha256(path):
    if not path or not os.path.isfile(path):
        return "not available (the library file is not there)"
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def status_colour(word):
    w = (word or "").lower()
    if w in ("held", "stable"):
        return GREEN
    if w in ("failed", "unstable", "damaged") or w.startswith("failed"):
        return RED
    if w in ("not run", "not judged", "nothing to judge", "allowed"):
        return GREY
    return None




def title_page(pdf, contents):
    fig = plt.figure(figsize=A4)
    fig.text(0.08, 0.93, "qm47sim: " + contents.get("study", "report"), fontsize=20, weight="bold")
    fig.text(0.08, 0.90, contents.get("subject", ""), fontsize=11)
    verdict = "\n".join(textwrap.wrap(contents.get("verdict", ""), 60))
    fig.text(0.08, 0.86, verdict, fontsize=13, weight="bold", va="top",
             bbox=dict(facecolor=GREEN if contents.get("held") else RED, edgecolor="none", pad=6))
    lib = contents.get("library", "")
    fields = [
        ("unit", "QM47TRX_DLL, controller of a grid-connected three-level NPC converter"),
        ("library", lib or "none: two records were compared"),
        ("library version", contents.get("library_version", "")),
        ("library SHA-256", sha256(lib) if lib else "-"),
    ]
    prof = contents.get("profile")
    if prof:
        fields.append(("profile", "{} ({})".format(prof.get("name", ""), prof.get("file", ""))))
        fields.append(("", prof.get("description", "")))
        for k, src in enumerate(prof.get("sources", [])):
            fields.append(("sources" if k == 0 else "", src))
    if contents.get("limits"):
        fields.append(("limits", contents["limits"]))
    fields.append(("folder", contents.get("folder", "")))
    fields.append(("date", contents.get("date", "")))
    y = 0.86 - 0.03 * (verdict.count("\n") + 1) - 0.03
    for key, value in fields:
        lines = textwrap.wrap(str(value), 78) or [""]
        fig.text(0.08, y, key, fontsize=9, weight="bold")
        for line in lines:
            fig.text(0.28, y, line, fontsize=9, family="monospace" if key == "library SHA-256" else None)
            y -= 0.018
            if y < 0.06:
                break
        y -= 0.006
        if y < 0.06:
            break
    pdf.savefig(fig)
    plt.close(fig)


def clip(text, width):
    text = str(text)
    return text if len(text) <= width else text[: width - 1] + "…"


def table_pages(pdf, t):
    cols = t.get("columns", [])
    rows = t.get("rows", [])
    status = t.get("status", -1)
    width = max(8, int(150 / max(1, len(cols))))
    pages = max(1, (len(rows) + ROWS_PER_PAGE - 1) // ROWS_PER_PAGE)
    for p in range(pages):
        chunk = rows[p * ROWS_PER_PAGE:(p + 1) * ROWS_PER_PAGE]
        fig = plt.figure(figsize=A4)
        title = t.get("title", "")
        if pages > 1:
            title += " ({} of {})".format(p + 1, pages)
        fig.text(0.06, 0.95, title, fontsize=13, weight="bold")
        ax = fig.add_axes([0.04, 0.05, 0.92, 0.87])
        ax.axis("off")
        if not chunk:
            ax.text(0, 1, "none", va="top", fontsize=10)
        else:
            cells = [[clip(c, width) for c in r] for r in chunk]
            tab = ax.table(cellText=cells, colLabels=[clip(c, width) for c in cols], loc="upper center",
                           cellLoc="left", colLoc="left")
            tab.auto_set_font_size(False)
            tab.set_fontsize(6.5 if len(cols) > 6 else 7.5)
            tab.auto_set_column_width(list(range(len(cols))))
            for (r, c), cell in tab.get_celld().items():
                cell.set_height(0.021)
                if r == 0:
                    cell.set_facecolor("#d9e2ef")
                    cell.set_text_props(weight="bold")
                elif c == status and 0 <= status < len(cols):
                    colour = status_colour(chunk[r - 1][c])
                    if colour:
                        cell.set_facecolor(colour)
        pdf.savefig(fig)
        plt.close(fig)


def figure_pages(pdf, paths, folder):
    for path in paths:
        try:
            img = mpimg.imread(path)
        except Exception as e:  # a damaged picture is named, not fatal
            img = None
            err = str(e)
        fig = plt.figure(figsize=A4)
        fig.text(0.06, 0.95, os.path.relpath(path, folder), fontsize=11, weight="bold")
        ax = fig.add_axes([0.04, 0.08, 0.92, 0.84])
        ax.axis("off")
        if img is not None:
            ax.imshow(img)
        else:
            ax.text(0, 1, "cannot be read: " + err, va="top")
        pdf.savefig(fig)
        plt.close(fig)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pdf_report.py OUT.pdf < contents.json")
    out = sys.argv[1]
    contents = json.load(sys.stdin)
    # Written to a new file of our own beside it, then renamed into place: a symlink planted
    # under the name is replaced, never written through, and a half-drawn report never shows.
    tmp = "{}.tmp-{}".format(out, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    try:
        with os.fdopen(fd, "wb") as f:
            with PdfPages(f) as pdf:
                title_page(pdf, contents)
                for t in contents.get("tables", []):
                    table_pages(pdf, t)
                figure_pages(pdf, contents.get("figures", []), contents.get("folder", ""))
                info = pdf.infodict()
                info["Title"] = "qm47sim {}: {}".format(contents.get("study", ""), contents.get("subject", ""))
                info["Creator"] = "qm47sim report --pdf"
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, out)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


if __name__ == "__main__":
    main()
