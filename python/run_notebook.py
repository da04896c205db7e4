"""Executes a notebook headless with Debian's interpreter and fails on the first error.

usage: /usr/bin/python3 run_notebook.py NOTEBOOK.ipynb

The kernel is this interpreter (a kernel description of our own in a temporary folder, so that no
other kernel installed on the machine is picked); PYTHONPATH and the rest of the environment
pass on to it. The notebook file itself is left as it is.
"""

import json
import os
import sys
import tempfile

import nbformat
from nbclient import NotebookClient
from nbclient.exceptions import CellExecutionError


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    path = sys.argv[1]
    nb = nbformat.read(path, as_version=4)
    with tempfile.TemporaryDirectory(prefix="qm47-kernel-") as tmp:
        kernel = os.path.join(tmp, "kernels", "qm47-python3")
        os.makedirs(kernel)
        with open(os.path.join(kernel, "kernel.json"), "w") as f:
            json.dump({"argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                       "display_name": "Python 3 (Debian)", "language": "python"}, f)
        os.environ["JUPYTER_PATH"] = tmp + os.pathsep + os.environ.get("JUPYTER_PATH", "")
        os.environ.setdefault("MPLBACKEND", "Agg")
        os.environ.setdefault("PYDEVD_DISABLE_FILE_VALIDATION", "1")
        work = os.path.join(tmp, "work")
        os.makedirs(work)
        client = NotebookClient(nb, timeout=600, kernel_name="qm47-python3", allow_errors=False,
                                resources={"metadata": {"path": work}})
        try:
            client.execute()
        except CellExecutionError as e:
            print(f"{path}: a cell failed:\n{e}", file=sys.stderr)
            return 1
    print(f"{path}: {sum(1 for c in nb.cells if c.cell_type == 'code')} code cells ran without error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
