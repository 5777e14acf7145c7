// Automatic history checkpoints: saved edits are counted per folder, and a snapshot follows a
// burst of edits once enough of them piled up or enough time passed since the last one.

export const CHECKPOINT_MIN_INTERVAL_MS = 180000;
export const CHECKPOINT_EDIT_THRESHOLD = 25;
export const CHECKPOINT_DEBOUNCE_MS = 2500;

export interface CheckpointOptions {
  onCheckpoint(folder: string): unknown;
  minIntervalMs?: number;
  editThreshold?: number;
  debounceMs?: number;
  now?(): number;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export function createCheckpointScheduler(options: CheckpointOptions) {
  const minInterval = options.minIntervalMs ?? CHECKPOINT_MIN_INTERVAL_MS;
  const threshold = options.editThreshold ?? CHECKPOINT_EDIT_THRESHOLD;
  const debounce = options.debounceMs ?? CHECKPOINT_DEBOUNCE_MS;
  const now = options.now ?? (() => Date.now());
  const setTimer = options.setTimer ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const folders = new Map<string, { edits: number; lastAt: number | null; timer: unknown }>();

  function checkpoint(folder: string): void {
    const entry = folders.get(folder);
    if (!entry || entry.edits === 0) return;
    if (entry.timer !== null) clearTimer(entry.timer);
    entry.timer = null;
    entry.edits = 0;
    entry.lastAt = now();
    try {
      Promise.resolve(options.onCheckpoint(folder)).catch(() => undefined);
    } catch {
      // A failed checkpoint is retried by the next burst of edits.
    }
  }

  function noteEdit(folder: string): void {
    if (!folder) return;
    const entry = folders.get(folder) ?? { edits: 0, lastAt: null, timer: null };
    folders.set(folder, entry);
    entry.edits++;
    const since = entry.lastAt === null ? minInterval : now() - entry.lastAt;
    if (entry.edits >= threshold || since >= minInterval) {
      if (entry.timer !== null) clearTimer(entry.timer);
      entry.timer = setTimer(() => checkpoint(folder), debounce);
    }
  }

  return { noteEdit, checkpoint };
}

export type CheckpointScheduler = ReturnType<typeof createCheckpointScheduler>;
