"""The program's settings file as the program reads it: key = value lines,
blank and # lines skipped, a trailing comment cut; and the database servers
that db_host and db_port name."""

import os
import stat


# As the program itself: a settings file is a plain file of at most this
# many bytes (a named pipe or a device in its place would hang the read or
# fill the memory).
SETTINGS_MAX_BYTES = 65536


# The values that may hold a '#' after a blank: they are taken whole.
SETTINGS_WITHOUT_COMMENT = ("db_password", "web_token", "view_password", "view_token")


def setting_value(after_equals, may_hold_comment):
    """A value as the program takes it: cut at the first '#' after a blank
    or a tab (a trailing comment), then stripped."""
    if may_hold_comment:
        for i in range(1, len(after_equals)):
            if after_equals[i] == "#" and after_equals[i - 1] in " \t":
                return after_equals[:i].strip()
    return after_equals.strip()


def read_settings(path):
    """The key = value pairs of a settings file, as the program reads them
    (blank and # lines skipped, a trailing comment cut, blanks around key and
    value dropped)."""
    # Opened without waiting, so that a named pipe is refused, not waited on.
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    with os.fdopen(descriptor, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ValueError("%s: not a plain file" % path)
        content = f.read(SETTINGS_MAX_BYTES + 1)
    if len(content) > SETTINGS_MAX_BYTES:
        raise ValueError("%s: longer than %d bytes" % (path, SETTINGS_MAX_BYTES))
    settings = {}
    for number, line in enumerate(content.decode("utf-8", errors="replace").splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, equals, value = line.partition("=")
        if not equals:
            raise ValueError("%s:%d: not a key = value line" % (path, number))
        key = key.strip()
        settings[key] = setting_value(value, key not in SETTINGS_WITHOUT_COMMENT)
    return settings


def servers(settings):
    """The (host, port) pairs of db_host: one host, or a list
    host[:port],host[:port],... whose entries without a port take db_port."""
    default_port = int(settings.get("db_port", "3306"))
    found = []
    for entry in settings.get("db_host", "127.0.0.1").split(","):
        entry = entry.strip()
        if entry.startswith("["):
            host, _, rest = entry[1:].partition("]")
            found.append((host, int(rest[1:]) if rest.startswith(":") else default_port))
        elif entry.count(":") == 1:
            host, _, port = entry.partition(":")
            found.append((host, int(port)))
        else:
            found.append((entry, default_port))
    return found
