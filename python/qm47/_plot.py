"""The standard figures of a run, drawn by the same code as qm47sim's plots (tools/plot_run.py)."""

import importlib.util
import os

from . import _qm47

_module = None


def _plotter():
    global _module
    if _module is None:
        path = os.path.join(_qm47.SOURCE_DIR, "tools", "plot_run.py")
        spec = importlib.util.spec_from_file_location("qm47_plot_run", path)
        _module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(_module)
    return _module


def run_figures(result, which=None):
    df = result.df
    d = {"t": df.index.to_numpy()}
    d.update({c: df[c].to_numpy() for c in df.columns})
    wanted = None if which is None else {w if w.endswith(".png") else w + ".png" for w in
                                         ([which] if isinstance(which, str) else which)}
    figures = {}
    for name, fig in _plotter().run_figures(d, result.name):
        key = name[:-4]
        if wanted is None or name in wanted:
            figures[key] = fig
        else:
            import matplotlib.pyplot as plt
            plt.close(fig)
    return figures
