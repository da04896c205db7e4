import os
import shutil
import subprocess

import pytest

import qm47

SOURCE = qm47._qm47.SOURCE_DIR
BUILD = qm47._qm47.BUILD_DIR
QM47SIM = os.path.join(BUILD, "qm47sim")


def source_path(*parts):
    return os.path.join(SOURCE, *parts)


def cli(*args, check=True):
    """Runs qm47sim with the arguments; the completed process."""
    p = subprocess.run([QM47SIM, *map(str, args)], capture_output=True, text=True)
    if check and p.returncode not in (0, 1):
        raise AssertionError(f"qm47sim {' '.join(map(str, args))} exited {p.returncode}:\n{p.stderr}")
    return p


@pytest.fixture
def tmp(tmp_path):
    return tmp_path
