import { describe, expect, it } from "vitest";
import { IdSet } from "./idSet";

/// A fixed sequence of numbers that looks random, so that every run reads the same versions.
function numbers(seed: number) {
  let state = seed;
  return (below: number) => {
    state = (state * 1_103_515_245 + 12_345) % 2_147_483_648;
    return state % below;
  };
}

describe("a set of ids with every version kept", () => {
  it("keeps each version's contents, however the versions are read, branched and gone back to", () => {
    const next = numbers(38);
    const versions: IdSet[] = [IdSet.of(["a", "b"])];
    const expected: Set<string>[] = [new Set(["a", "b"])];
    for (let step = 0; step < 300; step += 1) {
      // From any earlier version, often the last: a tree of versions, not only a line.
      const from = next(3) === 0 ? next(versions.length) : versions.length - 1;
      const added = Array.from({ length: next(4) }, () => `id${next(40)}`);
      const removed = Array.from({ length: next(4) }, () => `id${next(40)}`);
      versions.push(versions[from]!.with(added, removed));
      const contents = new Set(expected[from]);
      added.forEach((id) => contents.add(id));
      removed.forEach((id) => contents.delete(id));
      expected.push(contents);
      // Read some version, which moves the shared rows to it.
      const read = next(versions.length);
      expect([...versions[read]!].sort()).toEqual([...expected[read]!].sort());
    }
    versions.forEach((version, index) => {
      expect(version.size).toBe(expected[index]!.size);
      for (let id = 0; id < 40; id += 1) {
        expect(version.has(`id${id}`)).toBe(expected[index]!.has(`id${id}`));
      }
    });
  });

  it("leaves out an id both added and removed, and gives it back to the version before", () => {
    const before = IdSet.of(["a"]);
    const after = before.with(["b", "a"], ["b", "a"]);
    expect([...after]).toEqual([]);
    expect([...before]).toEqual(["a"]);
    expect([...after.with(["c"])]).toEqual(["c"]);
    expect([...before.entries()]).toEqual([["a", "a"]]);
  });
});
