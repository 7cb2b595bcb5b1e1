/// A set of ids whose every version stays readable while a new one costs only what changes:
/// twenty thousand selected rows are not copied when one more is added. All the versions of a
/// set share one `Set`, which holds the contents of the version last read; each other version
/// keeps the changes that lead from the version it was made from, or to, back to itself. Reading
/// a version other than the last one read first replays those changes, so that going on from
/// the newest version, as the selection does, costs nothing more, and going back to an older one
/// costs what changed since it (Baker's rerooted persistent arrays, for a set).
export class IdSet implements ReadonlySet<string> {
  readonly size: number;
  /// The shared rows when this version is the one they hold; otherwise the version next to it
  /// on the way to the one they hold, and what to change on arriving from there.
  #at: Holding;

  private constructor(size: number, at: Holding) {
    this.size = size;
    this.#at = at;
  }

  static of(ids: Iterable<string> = []): IdSet {
    const rows = new Set(ids);
    return new IdSet(rows.size, { rows });
  }

  /// A new version with `added` in it and `removed` out of it (an id in both ends up out).
  with(added: Iterable<string>, removed: Iterable<string> = []): IdSet {
    const rows = this.#rows();
    // What this version had of each id the new one changes, to come back to it.
    const back: Change[] = [];
    for (const id of added) {
      if (!rows.has(id)) {
        rows.add(id);
        back.push([id, false]);
      }
    }
    // One change per id: one added here and removed again was not in this version either.
    let addedHere: Set<string> | undefined;
    for (const id of removed) {
      if (rows.delete(id)) {
        addedHere ??= new Set(back.map(([change]) => change));
        if (!addedHere.has(id)) {
          back.push([id, true]);
        }
      }
    }
    const next = new IdSet(rows.size, { rows });
    this.#at = { next, changes: back };
    return next;
  }

  has(id: string): boolean {
    return this.#rows().has(id);
  }

  forEach(callback: (id: string, same: string, set: ReadonlySet<string>) => void): void {
    for (const id of this.#rows()) {
      callback(id, id, this);
    }
  }

  *[Symbol.iterator](): SetIterator<string> {
    yield* this.#rows();
  }

  keys(): SetIterator<string> {
    return this[Symbol.iterator]();
  }

  values(): SetIterator<string> {
    return this[Symbol.iterator]();
  }

  *entries(): SetIterator<[string, string]> {
    for (const id of this.#rows()) {
      yield [id, id];
    }
  }

  /// The shared rows, made to hold this version: the changes on the way from the version they
  /// hold are replayed, and each version passed now leads here.
  #rows(): Set<string> {
    const at = this.#at;
    if ("rows" in at) {
      return at.rows;
    }
    const path: IdSet[] = [this];
    let step: Holding = at.next.#at;
    let holder = at.next;
    while (!("rows" in step)) {
      path.push(holder);
      holder = step.next;
      step = holder.#at;
    }
    const rows = step.rows;
    for (let index = path.length - 1; index >= 0; index -= 1) {
      const version = path[index]!;
      const towards = version.#at as { next: IdSet; changes: Change[] };
      const back: Change[] = towards.changes.map(([id]) => [id, rows.has(id)]);
      for (const [id, present] of towards.changes) {
        if (present) {
          rows.add(id);
        } else {
          rows.delete(id);
        }
      }
      towards.next.#at = { next: version, changes: back };
      version.#at = { rows };
    }
    return rows;
  }
}

/// An id and whether the version arrived at holds it; one change per id.
type Change = [id: string, present: boolean];

type Holding = { rows: Set<string> } | { next: IdSet; changes: Change[] };
