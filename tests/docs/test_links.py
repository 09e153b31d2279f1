#!/usr/bin/env python3
"""Every relative link and image of README.md, docs/*.md and exercises/*.md
resolves.

A link's path must name a file (or folder) of the repository, relative to
the page that holds it, and a `#anchor` must name a heading of the target
page as GitHub makes anchors of headings. Links to other sites are left
alone: the test runs without the network.
"""

import os
import re
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("EV_DOCS_SOURCE_DIR", Path(__file__).resolve().parents[2]))

FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1")
# [text](target) and ![alt](target); the text may hold inline code and
# brackets one level deep; a target may carry a "title".
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def pages(root):
    """README.md, the pages of docs/ and of exercises/, as paths relative to
    root."""
    found = [Path("README.md")]
    for folder in ("docs", "exercises"):
        if (root / folder).is_dir():
            found += sorted(Path(folder) / p.name for p in (root / folder).glob("*.md"))
    return found


def linked_from(page):
    """The files that a page of SOURCE links, resolved."""
    text = (SOURCE / page).read_text(encoding="utf-8")
    return {(SOURCE / page).parent.joinpath(target.partition("#")[0]).resolve()
            for _, target in links(text) if "://" not in target}


def prose_lines(text):
    """(line number, line) of the text outside fenced code blocks."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, line


def slug(heading):
    """GitHub's anchor of a heading's text: the rendered text (code spans
    and emphasis marks dropped, a link's text kept), in lower case, with
    everything but letters, digits, blanks, hyphens and underscores
    removed, and blanks turned into hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "")
    text = re.sub(r"(\*\*|__|\*)", "", text)
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor the headings of a page make; a repeated one gets -1, -2, ..."""
    made = set()
    seen = {}
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        made.add(base if count == 0 else f"{base}-{count}")
    return made


def links(text):
    """(line number, target) of every link and image outside code."""
    for number, line in prose_lines(text):
        for match in LINK.finditer(INLINE_CODE.sub("", line)):
            yield number, match.group(1)


def broken_links(root):
    """Every link of the pages under root that does not resolve, as text."""
    root = Path(root)
    faults = []
    anchor_cache = {}
    for page in pages(root):
        text = (root / page).read_text(encoding="utf-8")
        for number, target in links(text):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # another site, or mail
            path, _, anchor = target.partition("#")
            if path:
                resolved = (root / page.parent / path).resolve()
                try:
                    resolved.relative_to(root.resolve())
                except ValueError:
                    faults.append(f"{page}:{number}: {target}: outside the repository")
                    continue
                if not resolved.exists():
                    faults.append(f"{page}:{number}: {target}: no such file")
                    continue
            else:
                resolved = (root / page).resolve()
            if anchor:
                if resolved.suffix != ".md" or not resolved.is_file():
                    faults.append(f"{page}:{number}: {target}: an anchor into a file that is not a page")
                    continue
                if resolved not in anchor_cache:
                    anchor_cache[resolved] = anchors(resolved.read_text(encoding="utf-8"))
                if anchor not in anchor_cache[resolved]:
                    faults.append(f"{page}:{number}: {target}: no heading makes the anchor #{anchor}")
    return faults


class SlugTest(unittest.TestCase):
    def test_headings_make_githubs_anchors(self):
        cases = [
            ("Settings: `elevator.conf`", "settings-elevatorconf"),
            ("Drawing a run: `scripts/timeline.py`", "drawing-a-run-scriptstimelinepy"),
            ("Past one server: a host list and a Galera cluster", "past-one-server-a-host-list-and-a-galera-cluster"),
            ("Watching and driving it from a browser: `web_port`", "watching-and-driving-it-from-a-browser-web_port"),
            ("Two clocks: passes and wall", "two-clocks-passes-and-wall"),
            ("The **page**, step by step", "the-page-step-by-step"),
            ("A [linked](other.md) name", "a-linked-name"),
        ]
        for heading, anchor in cases:
            with self.subTest(heading=heading):
                self.assertEqual(anchor, slug(heading))

    def test_repeated_headings_are_numbered_and_code_makes_none(self):
        text = "# Top\n## Layout\n```\n## Layout\n```\n### Layout\n"
        self.assertEqual({"top", "layout", "layout-1"}, anchors(text))


class CheckerTest(unittest.TestCase):
    """The checker finds what it is there to find, on a tree of its own."""

    def test_faults_are_found_and_sound_links_pass(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "docs").mkdir()
            (root / "docs" / "pic.png").write_bytes(b"")
            (root / "README.md").write_text(
                "# Front\n"
                "[ok](docs/page.md#a-part) [ok](#front) ![ok](docs/pic.png) [web](https://example.org/x)\n"
                "`[in code](nowhere.md)`\n"
                "```\n[in a block](nowhere.md)\n```\n"
                "[gone](docs/none.md) [bad anchor](docs/page.md#no-part) [here](#nothing)\n",
                encoding="utf-8")
            (root / "docs" / "page.md").write_text(
                "# Page\n## A part\n[back](../README.md#front) ![lost](lost.png) [up](../../x.md)\n",
                encoding="utf-8")
            faults = broken_links(root)
        self.assertEqual(
            ["README.md:7: docs/none.md: no such file",
             "README.md:7: docs/page.md#no-part: no heading makes the anchor #no-part",
             "README.md:7: #nothing: no heading makes the anchor #nothing",
             "docs/page.md:3: lost.png: no such file",
             "docs/page.md:3: ../../x.md: outside the repository"],
            faults)


class RepositoryLinksTest(unittest.TestCase):
    def test_the_readme_links_every_page_of_docs_and_the_exercises(self):
        linked = linked_from("README.md")
        for page in [p for p in pages(SOURCE) if p.parent == Path("docs")] + [Path("exercises/README.md")]:
            with self.subTest(page=str(page)):
                self.assertIn((SOURCE / page).resolve(), linked, f"README.md does not link {page}")

    def test_the_exercises_index_links_every_exercise(self):
        linked = linked_from("exercises/README.md")
        exercises = [p for p in pages(SOURCE) if p.parent == Path("exercises") and p.name != "README.md"]
        self.assertTrue(exercises, "no exercise in exercises/")
        for page in exercises:
            with self.subTest(page=str(page)):
                self.assertIn((SOURCE / page).resolve(), linked, f"exercises/README.md does not link {page}")

    def test_every_link_and_anchor_resolves(self):
        self.assertTrue((SOURCE / "README.md").is_file(), SOURCE)
        faults = broken_links(SOURCE)
        self.assertEqual([], faults, "\n" + "\n".join(faults))

    def test_every_image_of_docs_is_shown(self):
        shown = set()
        for page in pages(SOURCE):
            for _, target in links((SOURCE / page).read_text(encoding="utf-8")):
                shown.add((SOURCE / page.parent / target.partition("#")[0]).resolve())
        for image in sorted((SOURCE / "docs").glob("*.png")):
            with self.subTest(image=image.name):
                self.assertIn(image.resolve(), shown, f"docs/{image.name} is shown by no page")


if __name__ == "__main__":
    unittest.main()
