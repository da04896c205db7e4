"""Files the plotting scripts write into a run's, scan's or validation's folder: each is
written to a new temporary file of its own in that folder (created exclusively, so never
through a symlink planted there) and renamed into place, which replaces a symlink of the
same name instead of writing through it."""

import os
import tempfile


def _replace_with(path, write):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=os.path.basename(path) + ".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # as an ordinary new file, not the temporary file's 0600
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def save_figure(fig, path, **savefig_options):
    """fig.savefig(path, ...) without following a symlink at path."""
    savefig_options.setdefault("format", os.path.splitext(path)[1][1:] or "png")
    _replace_with(path, lambda f: fig.savefig(f, **savefig_options))


def write_text(path, text):
    """Writes text to path without following a symlink at path."""
    _replace_with(path, lambda f: f.write(text.encode("utf-8")))
