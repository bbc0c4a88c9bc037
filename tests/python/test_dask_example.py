"""The cluster example: a Program travels to dask worker processes and maps a flow over 1 000
inputs against a loopback server, with the same results as a local loop."""
import importlib.util
import pathlib

import pytest

pytest.importorskip("dask.distributed")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_map.py"


def test_a_flow_maps_over_a_local_cluster():
    located = importlib.util.spec_from_file_location("dask_map", EXAMPLE)
    example = importlib.util.module_from_spec(located)
    located.loader.exec_module(example)
    distributed, local = example.main(count=1000, workers=2)
    assert distributed == local
    assert distributed[:3] == [{"n": 0, "square": 0}, {"n": 1, "square": 1},
                               {"n": 2, "square": 4}]
    assert len(distributed) == 1000
