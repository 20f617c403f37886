"""The files of a model in a directory as convert and export write them, and
what a new write there retires of the model it replaces.

A model in a directory has one layout: a single file (model.zark,
model.safetensors), or an index and the shards it lists. A new model's
shards never take a name an index there lists: they are named in the plain
form, or in the alternate one while the plain names are taken (see
loading.sharded.shard_names), so that the shards of an index replaced in
turn by two writes alternate between the two. The entry file (the single
file or the index) is renamed in last, so that until then the directory
holds the old model whole, and from then on the new one. Then the files of
the old model go: the other layout's entry file first, then the shards the
old index listed and those a write cut short left behind, each only if it
is a file this package wrote there (see saving.directory). A directory that
briefly holds both entry files is refused by the loaders rather than read.
"""

from __future__ import annotations

import contextlib
import errno
import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from ..loading.sharded import INDEX_SUFFIX, SINGLE_NAME, read_index, shard_names, shard_stem
from ..saving.directory import IN_THE_WAY, DirectoryWriter, mark
from ..saving.replace import Partial, replacing

# The stem of the index a model directory's own writes name.
STEM = "model"


@dataclass(frozen=True)
class Format:
    """The names of one format's model directories."""

    single: str
    index_suffix: str
    extension: str
    # The shard names the index at a path lists, read through its descriptor.
    shards_of: Callable[[str, int], list[str]]
    # Whether the format's loaders take any index in a directory as its model's
    # (zarkload's do), rather than only STEM's (Hugging Face's libraries).
    any_index: bool

    def is_index(self, name: str) -> bool:
        return name.endswith(self.index_suffix)

    def entries(self, names: list[str]) -> list[str]:
        """The entry files a loader of the format may take in a directory of `names`."""
        indexes = [n for n in names if self.is_index(n)] if self.any_index else []
        return list(dict.fromkeys([self.single, STEM + self.index_suffix, *indexes]))


ZARK = Format(SINGLE_NAME, INDEX_SUFFIX, ".zark",
              lambda path, fd: read_index(path, fd=fd).shards, any_index=True)


class ModelWrite:
    """A model about to be written into the directory of `writer`, under the
    entry file `entry` (an index of stem `stem`, or the single file).

    With `whole_directory` the directory is the destination the caller
    named: every entry file of the format there must be this package's
    (else FileExistsError names it, before anything is written) and is
    retired once the new model is in. Otherwise the caller named the index
    itself, which is replaced whatever it is, and only the shards of the old
    model under that index are retired.
    """

    def __init__(self, writer: DirectoryWriter, fmt: Format, entry: str, stem: str, *,
                 whole_directory: bool):
        self.writer, self.format, self.entry, self.stem = writer, fmt, entry, stem
        self.whole_directory = whole_directory
        names = writer.names()
        if whole_directory:
            entries = fmt.entries(names)
            writer.refuse_unless_ours(entries)
        else:
            entries = [entry]
        self._old_entries = [n for n in entries if n in names]
        # What the indexes there list, read now: the one at `entry` is replaced.
        listed = {n: writer.read(n, fmt.shards_of) or [] for n in names if fmt.is_index(n)}
        self._listed = {s for shards in listed.values() for s in shards}
        self._old_shards = [s for n in self._old_entries for s in listed.get(n, [])]
        self._stems = {stem} | {n[:-len(fmt.index_suffix)] for n in self._old_entries
                                if fmt.is_index(n)}
        self.shards: list[str] = []

    def shard_names(self, count: int) -> list[str]:
        """The names of the new model's `count` shards: the first name form
        in which each name is free, or a file this package wrote there that
        no index lists (one a write cut short left). FileExistsError names
        a file in the way of both forms."""
        forms = [shard_names(self.stem, count, self.format.extension, alternate)
                 for alternate in (False, True)]
        for names in forms:
            if all(self._free(n) for n in names):
                self.shards = names
                return names
        taken = next(n for n in forms[0] if not self._free(n))
        if taken in self._listed:
            taken = next(n for n in forms[1] if not self._free(n))
        raise FileExistsError(errno.EEXIST, IN_THE_WAY, os.path.join(self.writer.path, taken))

    def _free(self, name: str) -> bool:
        return not self.writer.exists(name) or (name not in self._listed
                                                and self.writer.ours(name))

    @contextlib.contextmanager
    def replacing_entry(self, validate: Callable[[Partial], object]) -> Iterator[Partial]:
        """The partial file of the entry file: one the caller named is
        replaced as replacing() replaces it, a link followed."""
        if self.whole_directory:
            with self.writer.replacing(self.entry, validate) as partial:
                yield partial
            return
        with replacing(os.path.join(self.writer.path, self.entry), validate) as partial:
            yield partial
            mark(partial.fd)

    def retire(self) -> list[str]:
        """Once the new model is in place: removes the files of the old one
        this package wrote there, entry files first; returns their paths."""
        names = self.writer.names()
        entries = [n for n in self._old_entries if n != self.entry]
        removed = self.writer.retire(entries)
        kept = self._listed_elsewhere(names, {os.path.basename(p) for p in removed})
        if kept is not None:
            leftovers = [n for n in names if shard_stem(n, self.format.extension) in self._stems]
            removed += self.writer.retire(n for n in dict.fromkeys(self._old_shards + leftovers)
                                          if n not in kept)
        return removed

    def _listed_elsewhere(self, names: list[str], retired: set[str]) -> set[str] | None:
        """The new model's files and the shards every other index among
        `names` lists (a shard another index lists is that model's); None
        while such an index cannot be read, as no shard is then known not
        to be listed."""
        kept = {self.entry, *self.shards}
        for index in names:
            if self.format.is_index(index) and index != self.entry and index not in retired:
                listed = self.writer.read(index, self.format.shards_of)
                if listed is None:
                    return None
                kept.update(listed)
        return kept
