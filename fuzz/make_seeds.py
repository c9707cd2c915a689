"""Writes the seed corpus (and dictionary, when a generator has one) of every fuzz target.

    make_seeds.py OUT_DIR [TARGET ...]

The generator of target T is seeds/T.py: a module with seeds(), yielding (name, bytes) pairs, and an optional
list DICTIONARY of byte strings. Files of seeds/ whose name starts with "_" are helpers. Seeds come only from
the project's own writers and test builders (recording databases, FIF and BDF files through the tests'
builders, configurations through the launcher tests' TOML writer) and from small files that MNE writes."""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE / "seeds"), str(ROOT / "tessal-py" / "tests")]


def targets():
    return sorted(p.stem for p in (HERE / "seeds").glob("*.py") if not p.stem.startswith("_"))


def dictionary_line(entry):
    return '"' + "".join(chr(b) if 32 <= b < 127 and b not in (34, 92) else f"\\x{b:02x}" for b in entry) + '"'


def main(out_dir, names):
    out_dir = pathlib.Path(out_dir)
    for name in names or targets():
        module = importlib.import_module(name)
        corpus = out_dir / "seeds" / name
        corpus.mkdir(parents=True, exist_ok=True)
        count = 0
        for seed_name, data in module.seeds():
            (corpus / seed_name).write_bytes(data)
            count += 1
        entries = getattr(module, "DICTIONARY", [])
        if entries:
            (out_dir / "dicts").mkdir(parents=True, exist_ok=True)
            (out_dir / "dicts" / f"{name}.dict").write_text("".join(dictionary_line(e) + "\n" for e in entries))
        print(f"{name}: {count} seeds, {len(entries)} dictionary entries")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
