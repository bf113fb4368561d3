"""The README's "From Python" example runs and prints what the README says."""
import pathlib
import re

from conftest import child, unique_name

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_example_prints_what_it_shows(tmp_path):
    section = README.read_text().split("## From Python\n", 1)[1].split("\n## ", 1)[0]
    code, printed = re.search(r"```python\n(.*?)```\n+prints\n+```text\n(.*?)```", section,
                              re.S).groups()
    # A name of its own: runs at the same second would otherwise share records.
    assert 'kelvo.Builder("Plant"' in code
    code = code.replace('kelvo.Builder("Plant"', f'kelvo.Builder("{unique_name()}"')
    assert child(code, cwd=tmp_path) == printed
