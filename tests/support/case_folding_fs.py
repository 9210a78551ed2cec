#!/usr/bin/python3
"""A folder that does not tell names apart by case, for the tests, where the kernel has no
case-folding file system to offer: a FUSE file system that mirrors BACKING at MOUNTPOINT and finds
each component of a path by its name in any case, as a case-folding folder does. A name is kept
as it was first spelt; a later spelling in another case reaches the same entry.

Usage: case_folding_fs.py BACKING MOUNTPOINT   (runs until unmounted; needs fusepy and /dev/fuse)
"""
import os
import sys

from fusepy import FUSE, Operations


class CaseFolding(Operations):
    def __init__(self, backing):
        self.backing = backing

    def real(self, path):
        """The backing path of `path`, each component matched in any case where none matches exactly."""
        real = self.backing
        for part in (p for p in path.split("/") if p):
            candidate = os.path.join(real, part)
            if not os.path.lexists(candidate):
                try:
                    for name in os.listdir(real):
                        if name.casefold() == part.casefold():
                            candidate = os.path.join(real, name)
                            break
                except OSError:
                    pass
            real = candidate
        return real

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            raise OSError(13, "access")

    def getattr(self, path, fh=None):
        st = os.lstat(self.real(path))
        keys = ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime", "st_ctime")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    # The backing files' own numbers, so that two spellings of one name show one file; nothing kept
    # in the kernel's caches, so that every lookup asks here.
    FUSE(CaseFolding(os.path.abspath(sys.argv[1])), sys.argv[2], foreground=True, use_ino=True,
         entry_timeout=0, attr_timeout=0, negative_timeout=0)
