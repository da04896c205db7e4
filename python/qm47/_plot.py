"""The standard figures of a run, drawn by the same code as qm47sim's plots (tools/plot_run.py)."""

import os
import runpy

from . import _qm47

_module = None


def _plotter():
    global _module
    if _module is None:
        path = os.path.join(_qm47.SOURCE_DIR, "tools", "plot_run.py")
        # Not as __main__: the script then leaves the caller's matplotlib backend alone.
        _module = runpy.run_path(path, run_name="qm47_plot_run")
    return _module


def run_figures(result, which=None):
    df = result.df
    d = {"t": df.index.to_numpy()}
    d.update({c: df[c].to_numpy() for c in df.columns})
    wanted = None if which is None else {w if w.endswith(".png") else w + ".png" for w in
                                         ([which] if isinstance(which, str) else which)}
    figures = {}
    for name, fig in _plotter()["run_figures"](d, result.name):
        key = name[:-4]
        if wanted is None or name in wanted:
            figures[key] = fig
        else:
            import matplotlib.pyplot as plt
            plt.close(fig)
    return figures
