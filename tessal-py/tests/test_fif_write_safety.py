"""write_fif over existing files: a write that fails on a full disk leaves the old file as it was, a
replaced file keeps its mode, owner and links, and whatever cannot be replaced (a FIFO, a mount
point, a folder that refuses new files) is written in place."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading

import numpy as np
import pytest

import tessal
from fifgen import write_fif_bytes
from unprivileged import readable_module_folder

NEW = np.arange(6.0).reshape(2, 3)
NEW_BYTES = write_fif_bytes(NEW, 250.0, ["A", "B"])
OLD_BYTES = write_fif_bytes(np.ones((2, 1000)), 100.0, ["x", "y"])


def write_new(path):
    tessal.write_fif(str(path), NEW, 250.0, ["A", "B"])


def io_error(call):
    with pytest.raises(OSError) as info:
        call()
    assert type(info.value) is OSError and len(info.value.args) == 1
    return info.value.args[0]


def mount(*args):
    """Runs mount with the arguments, or skips the test with the reason it could not."""
    if shutil.which("mount") is None:
        pytest.skip("no mount command")
    done = subprocess.run(["mount", *args], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount here: {done.stderr.strip() or done.returncode}")


@pytest.fixture
def mounts():
    """Mounts for the test, unmounted (last first) when it ends."""
    points = []

    def mount_at(point, *args):
        mount(*args, str(point))
        points.append(point)

    yield mount_at
    for point in reversed(points):
        subprocess.run(["umount", str(point)], check=True)


# --- a disk that fills up ---------------------------------------------------------------------------

def free_bytes(folder):
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


# One channel of n samples: 324 bytes of tags come before the samples and 40 after them, written by
# the final flush. The second case's samples end where the room left ends, so only that flush fails.
FULL_DISK = {
    "in a tag": (lambda free: free, "FIFF parse error: No space left on device (os error 28)"),
    "in the final flush": (lambda free: (free - 324) // 4, "IO error: No space left on device (os error 28)"),
}


@pytest.mark.parametrize("samples, text", FULL_DISK.values(), ids=FULL_DISK.keys())
def test_a_full_disk_leaves_the_old_file_as_it_was(tmp_path, mounts, samples, text):
    folder = tmp_path / "small"
    folder.mkdir()
    mounts(folder, "-t", "tmpfs", "-o", "size=64k", "tmpfs")
    path = folder / "rec_raw.fif"
    path.write_bytes(OLD_BYTES)
    free = free_bytes(folder)
    assert free % 4096 == 0 and 0 < free < 65536
    assert io_error(lambda: tessal.write_fif(str(path), np.ones(samples(free)), 1.0, ["a"])) == text
    assert path.read_bytes() == OLD_BYTES
    assert os.listdir(folder) == ["rec_raw.fif"]
    assert free_bytes(folder) == free  # the temporary file's blocks are given back
    # With room enough, the same folder takes a new file.
    write_new(path)
    assert path.read_bytes() == NEW_BYTES and os.listdir(folder) == ["rec_raw.fif"]


# --- what a replaced file keeps ---------------------------------------------------------------------

@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664, 0o444, 0o2755])
def test_a_replaced_file_keeps_its_mode(tmp_path, mode):
    path = tmp_path / "rec_raw.fif"
    path.write_bytes(OLD_BYTES)
    os.chmod(path, mode)
    write_new(path)
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    assert path.read_bytes() == NEW_BYTES and os.listdir(tmp_path) == ["rec_raw.fif"]


def test_a_new_file_takes_the_creation_mask(tmp_path):
    previous = os.umask(0o027)
    try:
        write_new(tmp_path / "rec_raw.fif")
    finally:
        os.umask(previous)
    assert stat.S_IMODE(os.stat(tmp_path / "rec_raw.fif").st_mode) == 0o640


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another owner")
def test_a_replaced_file_keeps_its_owner_and_group(tmp_path):
    path = tmp_path / "rec_raw.fif"
    path.write_bytes(OLD_BYTES)
    os.chown(path, 12345, 23456)
    write_new(path)
    info = os.stat(path)
    assert (info.st_uid, info.st_gid) == (12345, 23456)
    assert path.read_bytes() == NEW_BYTES


def test_a_symbolic_link_stays_a_link_to_the_replaced_file(tmp_path):
    data, links = tmp_path / "data", tmp_path / "links"
    data.mkdir()
    links.mkdir()
    (data / "rec_raw.fif").write_bytes(OLD_BYTES)
    os.symlink("../data/rec_raw.fif", links / "first")
    os.symlink("first", links / "second")  # a link to a link
    os.symlink(str(data / "new_raw.fif"), links / "dangling")
    for name, target in [("second", "rec_raw.fif"), ("dangling", "new_raw.fif")]:
        before = os.readlink(links / name)
        write_new(links / name)
        assert os.readlink(links / name) == before
        assert (data / target).read_bytes() == NEW_BYTES
    assert sorted(os.listdir(data)) == ["new_raw.fif", "rec_raw.fif"]
    assert sorted(os.listdir(links)) == ["dangling", "first", "second"]


# --- what is written in place -----------------------------------------------------------------------

def test_a_fifo_is_written_in_place(tmp_path):
    path = tmp_path / "pipe_raw.fif"
    os.mkfifo(path)
    received = []
    reader = threading.Thread(target=lambda: received.append(open(path, "rb").read()))
    reader.start()
    try:
        write_new(path)
    finally:
        reader.join(timeout=60)
    assert received == [NEW_BYTES]
    assert stat.S_ISFIFO(os.lstat(path).st_mode) and os.listdir(tmp_path) == ["pipe_raw.fif"]


def test_an_open_file_named_through_proc_is_written_in_place(tmp_path):
    memory = os.memfd_create("rec")
    deleted = tmp_path / "deleted_raw.fif"
    deleted.write_bytes(OLD_BYTES)
    removed = os.open(deleted, os.O_RDWR)
    deleted.unlink()
    try:
        for fd in (memory, removed):
            write_new(f"/proc/self/fd/{fd}")
            assert os.pread(fd, 2 * len(NEW_BYTES), 0) == NEW_BYTES
    finally:
        os.close(memory)
        os.close(removed)
    assert os.listdir(tmp_path) == []


def test_a_mount_point_is_written_in_place(tmp_path, mounts):
    source, folder = tmp_path / "source_raw.fif", tmp_path / "folder"
    folder.mkdir()
    source.write_bytes(OLD_BYTES)
    (folder / "rec_raw.fif").write_bytes(b"")
    mounts(folder / "rec_raw.fif", "--bind", str(source))
    write_new(folder / "rec_raw.fif")
    assert source.read_bytes() == NEW_BYTES
    assert os.listdir(folder) == ["rec_raw.fif"]


AS_ANOTHER_USER = textwrap.dedent("""
    import sys
    import numpy as np
    import tessal

    try:
        tessal.write_fif(sys.argv[1], np.arange(6.0).reshape(2, 3), 250.0, ["A", "B"])
        print("written")
    except OSError as error:
        print(error.args[0])
""")
NOBODY = 65534

# folder mode, file mode, file owner, what the other user's call prints, whether the file is replaced
OTHER_USER_CASES = {
    "a folder that refuses new files": (0o555, 0o666, 0, "written", False),
    "a sticky folder and a file of another owner": (0o1777, 0o666, 0, "written", False),
    "a file the user may not write": (0o777, 0o644, 0, "IO error: Permission denied (os error 13)", False),
    "the user's own file": (0o777, 0o640, NOBODY, "written", True),
}


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a call as another user")
@pytest.mark.parametrize("folder_mode, file_mode, owner, printed, replaced", OTHER_USER_CASES.values(),
                         ids=OTHER_USER_CASES.keys())
def test_what_another_user_may_replace(folder_mode, file_mode, owner, printed, replaced):
    with readable_module_folder() as module_folder, tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        folder = os.path.join(top, "folder")
        os.mkdir(folder)
        path = os.path.join(folder, "rec_raw.fif")
        with open(path, "wb") as f:
            f.write(OLD_BYTES)
        os.chown(path, owner, owner)
        os.chmod(path, file_mode)
        os.chmod(folder, folder_mode)
        before = os.stat(path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_folder, os.environ.get("PYTHONPATH", "")]))
        done = subprocess.run([sys.executable, "-c", AS_ANOTHER_USER, path], user=NOBODY, group=NOBODY,
                              extra_groups=[], env=env, cwd=top, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.strip() == printed
        after = os.stat(path)
        assert (after.st_ino != before.st_ino) == replaced
        assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (owner, owner, file_mode)
        with open(path, "rb") as f:
            assert f.read() == (NEW_BYTES if printed == "written" else OLD_BYTES)
        assert os.listdir(folder) == ["rec_raw.fif"]
