#!/usr/bin/python3
"""Reads a zip archive back with Python's own zip reader and prints one line
per entry: name, general-purpose flags, date and time, method, size and the
MD5 of the content, tab-separated. Exit 1 when the archive or an entry's CRC
is bad."""
import hashlib
import sys
import zipfile


def main():
    with zipfile.ZipFile(sys.argv[1]) as archive:
        bad = archive.testzip()
        if bad is not None:
            print("bad entry", bad)
            return 1
        for info in archive.infolist():
            digest = hashlib.md5(archive.read(info)).hexdigest()
            stamp = "-".join(str(part) for part in info.date_time)
            print("\t".join([info.filename, str(info.flag_bits), stamp, str(info.compress_type),
                             str(info.file_size), digest]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
