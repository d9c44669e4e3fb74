// What a document's processing looks like to a person: pending, then extraction, chunking and
// embedding, then processed, or failed.
import type { DocumentRecord, ProcessingTaskRecord } from "../api/types";

export interface Stage {
  label: string;
  kind: "pending" | "active" | "done" | "failed";
}

const STAGES: Array<[keyof ProcessingTaskRecord, string, string]> = [
  ["content_extraction_state", "content_extraction", "Extraction"],
  ["chunking_state", "chunking", "Chunking"],
  ["embedding_generation_state", "embedding_generation", "Embedding"],
];

export function stageOf(doc: DocumentRecord, task: ProcessingTaskRecord | undefined): Stage {
  if (doc.status === "processed") return { label: "Processed", kind: "done" };
  if (doc.status === "failed" || task?.global_state === "failed") return { label: "Failed", kind: "failed" };
  if (task?.global_state === "cancelled") return { label: "Cancelled", kind: "failed" };
  if (task?.global_state === "completed") return { label: "Processed", kind: "done" };
  if (task) {
    const current = STAGES.find(([, name]) => name === task.stage);
    if (current) {
      const state = task[current[0]];
      if (state === "failed") return { label: `Failed at ${current[2].toLowerCase()}`, kind: "failed" };
      if (state === "running" || task.global_state === "running" || current[1] !== "content_extraction")
        return { label: current[2], kind: "active" };
    }
  }
  if (doc.status === "processing") return { label: "Processing", kind: "active" };
  return { label: "Pending", kind: "pending" };
}

export function isFinal(doc: DocumentRecord): boolean {
  return doc.status === "processed" || doc.status === "failed";
}

// The reason of a failed document as its owner reads it, and where to act on it.
export function failureOf(doc: DocumentRecord): { reason: string; settings: boolean } {
  const reason = (doc.processing_error ?? "").trim() ||
    "Processing failed and the server kept no reason. Open the document and process it again.";
  const kind = doc.processing_error_kind ?? "";
  return { reason, settings: kind === "model_unreachable" || kind === "embedding_failed" };
}
