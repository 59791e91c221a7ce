"""1,000 UPDATEs in one transaction through execute_dml_batch_tx against a raw libpq loop doing
the same in the same process (rounds in turn), with psql's whole process beside them.

  batch_update.py BINARY       (run through bench/run; the test services' env file is read)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import suite  # noqa: E402

got = suite.figures([sys.argv[1], "--json"])
SECTION = "Batch update (PostgreSQL)"
method = (f"batch_update: {got['statements']:,} UPDATEs with two parameters each in one transaction, ours through "
          f"execute_dml_batch_tx on a pooled connection, the raw loop on one open blocking libpq connection in the "
          f"same process; {got['rounds']} rounds taken in turn, medians; psql runs the same statements (literals) in "
          "one transaction as a whole process, connect included")
suite.row(SECTION, f"execute_dml_batch_tx, {got['statements']:,} UPDATEs", got["ours_ms"], "raw libpq loop (open)",
          got["raw_ms"], target=1.3, method=method,
          remedy="send the batch's statements without waiting for each answer (one pipeline)")
suite.row(SECTION, f"execute_dml_batch_tx, {got['statements']:,} UPDATEs", got["ours_ms"],
          "psql -f, one transaction (whole process)", got["psql_ms"], method=method)
