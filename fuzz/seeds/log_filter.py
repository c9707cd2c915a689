"""QLDESK_LOG values as the launcher tests and README use them."""
DICTIONARY = [b"QuillonDesk", b"::process", b"::supervisor", b"::logging", b"=", b",", b"/", b"off", b"error",
              b"warn", b"info", b"debug", b"trace"]

VALUES = ["", "warn", "off", "QuillonDesk::process=info", "info/spawned", "QuillonDesk::process=info/spawned",
          "QuillonDesk=warn,QuillonDesk::process=debug", " Info , QuillonDesk::logging = TRACE ", "a=b=c,error",
          "=info,QuillonDesk::=debug", "trace/line\nbreak", "QuillonDesk::supervisor=off,debug"]


def seeds():
    for i, value in enumerate(VALUES):
        yield f"value-{i}", value.encode()
