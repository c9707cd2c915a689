"""Command lines as the launcher tests give them, the arguments separated by NUL bytes."""
DICTIONARY = [b"--dev", b"--profile", b"--config", b"-V", b"--version", b"-h", b"--help", b"dev", b"packaged",
              b"\x00"]

ARGUMENT_LISTS = [
    [], ["-V"], ["--version", "--bogus"], ["-h"], ["--help", "x"], ["--dev", "--config", "nowhere.toml", "--help"],
    ["--verbose"], ["x", "--help"], ["--config=x.toml"], ["--profile"], ["--profile", "DEV"], ["--config"],
    ["--dev", "--profile", "packaged"], ["--profile", "packaged", "--dev"], ["--config", "a", "--config", "b"],
    ["--config", "--dev"], ["--profile", "dev", "--config", "caf\u00e9.toml"], ["--config", "\udcff"],
]


def seeds():
    for i, args in enumerate(ARGUMENT_LISTS):
        yield f"args-{i}", "\0".join(args).encode("utf-8", "surrogateescape")
