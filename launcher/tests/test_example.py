"""The example product of examples/ runs end to end under the launcher."""
import glob
import os

import pytest

CONFIG = os.environ.get("QUILLONDESK_EXAMPLE_CONFIG", "")
BUILD = os.environ.get("QUILLONDESK_BUILD_DIR", "")


def test_example_product_reports_and_ends_with_the_frontend_code(qd):
    if not glob.glob(os.path.join(BUILD, "tessal-py", "tessal*.so")):
        pytest.skip("the tessal module is not built in this build folder")
    code, stdout, err = qd.launch(args=["--config", CONFIG])
    assert code == 0, err
    report = stdout.decode()
    assert report.startswith("QuillonDesk example: 8 channels x 1000 samples at 250 Hz\n")
    assert report.endswith("report: consistent\n")
    assert "INFO  QuillonDesk::supervisor] backend is ready" in err
    assert "INFO  QuillonDesk::supervisor] frontend exited (code=0)" in err
    assert err.splitlines()[-1].endswith("QuillonDesk exiting with code=0")
