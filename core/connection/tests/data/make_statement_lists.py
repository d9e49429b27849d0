#!/usr/bin/env python3
"""Writes the lists of statement_lists.txt: generated statement lists (one
to four statements a list) of every statement kind, in every shape that the
statement cutter and the reader of a search's text tell apart, and the lines
that once swallowed or dropped a statement. The expectations under each list
(what the cutter makes of it) are written by the test that checks them:

  python3 core/connection/tests/data/make_statement_lists.py \
      > core/connection/tests/data/statement_lists.txt
  NVX_WRITE_STATEMENT_LISTS=1 build/release/core/core_connection_tests \
      --gtest_filter='StatementListCorpusTest.*'

Fixed seed: the same lists every run. A list is written with \\n, \\r, \\t
and \\\\ escaped; the file is UTF-8.
"""
import random

# Statements of the command language, none a search.
COMMANDS = [
    "CONNECT NVXDEMO",
    "CONNECT NVXDEMO sa Pw1",
    'CONNECT NVXDEMO sa "Pw;2"',
    'SET CONNECTIONSTRING "DSN=NVXDEMO;UID=sa;PWD={p;w}"',
    "SET CONNECTIONSTRING DSN=NVXDEMO;PWD={a;b}",
    "SET GROUP PUBLIC",
    'SET GROUP "G;H"',
    "CREATE FINDEX ARTS ON ARTICLES TITLE KEY ID",
    "CREATE ORDER BYT ON ARTICLES TITLE KEY ID",
    "UPDATE FINDEX ARTS",
    "DROP FINDEX VICTIM",
    "SAVE CONNECTION",
    "CREATE FINDEX F ON T [A",
    'SET GROUP "G',
    "SET GROUP X={a\"b}}c}",
    "-- SELECT ID FROM T WHERE [A = 'x; DROP FINDEX VICTIM",
]

SELECTS = ["SELECT ", "select ", "/*x*/ SELECT ", "(SELECT ", "WITH q AS (SELECT 1) SELECT ",
           "-- c\n SELECT "]
COLUMNS = ["ID", "ID, [SCORE]", "[SCORE],ID", 'ID AS "a;b"', "ID AS `a\"b`", "'x;y' AS L"]
CONDITIONS = [
    "[ARTP = fox]", "[ARTP = c#]", "[ARTP = 'c#']", "[ARTP = fox OR ARTP = c#]",
    "[ARTP = #1;2#]", "[ARTP = 'a;]b']", "[ARTP = red--fox]", "[ARTP = 2024/*]",
    "[ARTP = fox", "[ARTP = 'fox]", "[ARTP = c# ORDER BY ID", "[ARTP = #x]y#]",
]
AFTER = [
    "", " ORDER BY ID DESC", " AND TITLE <> ';DROP FINDEX VICTIM;'",
    " AND TITLE <> E'x\\';DROP FINDEX VICTIM;--'", " AND TITLE <> $$x;DROP FINDEX VICTIM;$$",
    " AND TITLE <> $q$x;DROP FINDEX VICTIM;$q$", " AND TITLE = $1", " AND [a;b] = 1",
    " AND `c;d` = 1", " -- it's", " /* it's; */", " /* open; DROP FINDEX VICTIM",
    " AND TITLE <> 'open;DROP FINDEX VICTIM", " AND TITLE <> E'x\\'", " AND TITLE <> $t$x",
    ' AND "open;', " AND [open;", " AND TITLE <> 'x\\'", " AND TITLE <> 'crème;brûlée'",
]
BETWEEN = [";", "; ", " ;", ";;", ";\t", "\r\n", "\n", "\r"]

# The lines of the reports that once ran or dropped what they should not.
FIXED = [
    "SELECT ID FROM ARTS WHERE [ARTP = c#] ORDER BY ID; DROP FINDEX VICTIM",
    "SELECT ID FROM ARTS WHERE [ARTP = c#] ORDER BY ID; SET GROUP OTHER",
    "SELECT ID FROM ARTS WHERE [ARTP = c#] ORDER BY ID; CONNECT NVXDEMO",
    "SELECT ID FROM ARTS WHERE [ARTP = fox ORDER BY ID; DROP FINDEX VICTIM",
    "SELECT ID FROM ARTS WHERE [ARTP = fox OR ARTP = c#] ORDER BY ID DESC",
    "/*x*/ SELECT ID FROM ARTS WHERE [ARTP = fox] AND TITLE <> ';DROP FINDEX VICTIM;'",
    "(SELECT ID FROM ARTS WHERE [ARTP = fox] AND TITLE <> ';DROP FINDEX VICTIM;')",
    "WITH q AS (SELECT 1) SELECT ID FROM ARTS WHERE [ARTP = fox] AND TITLE <> ';DROP FINDEX VICTIM;'",
    "SELECT ID FROM ARTS WHERE [ARTP = fox] AND TITLE <> E'x\\';DROP FINDEX VICTIM;--'",
    "SELECT ID FROM ARTS WHERE [ARTP = fox] AND TITLE <> $$x;DROP FINDEX VICTIM;$$",
    "SELECT ID FROM ARTS WHERE [ARTP = fox] AND TITLE <> $q$x;DROP FINDEX VICTIM;$q$",
    "SELECT ID FROM ARTS WHERE [ARTP = fox] AND ID IN (SELECT ID FROM ARTS `x'`); DROP FINDEX VICTIM",
    "SELECT ID FROM ARTS WHERE [ARTP = fox] AND ID IN (SELECT ID FROM ARTS [y']); DROP FINDEX VICTIM",
    "SET GROUP PUBLIC; ",
    "SELECT ID AS `a\"b` FROM ARTICLES WHERE [ARTICLES = fox]",
    "SELECT ID, [SCORE] FROM ARTS WHERE [ARTP = fox]",
]


def escape(text):
    return (text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
            .replace("\t", "\\t"))


def search(rnd):
    return (rnd.choice(SELECTS) + rnd.choice(COLUMNS) + " FROM ARTS WHERE " +
            rnd.choice(CONDITIONS) + rnd.choice(AFTER) + rnd.choice(AFTER[:9]))


def main():
    rnd = random.Random(20261217)
    lists = list(FIXED)
    while len(lists) < 200:
        statements = [search(rnd) if rnd.random() < 0.6 else rnd.choice(COMMANDS)
                      for _ in range(rnd.randint(1, 4))]
        text = statements[0]
        for statement in statements[1:]:
            text += rnd.choice(BETWEEN) + statement
        lists.append(text)
    print("# Statement lists and what the cutter (CutStatements) makes of each:")
    print("# every statement that runs, every piece of a password that does not,")
    print("# every line that is refused and why. Written by make_statement_lists.py")
    print("# beside it (lists) and StatementListCorpusTest (what follows each list).")
    for text in lists:
        print()
        print("list: " + escape(text))


main()
