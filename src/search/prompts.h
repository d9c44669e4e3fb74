// Prompt texts of generated answers, kept byte for byte.
#pragma once

#include <string_view>

namespace tallowfen::search {

// The system message of every answer (1,125 bytes).
inline constexpr std::string_view kAnswerSystemPrompt =
    "You are a helpful assistant that answers questions using the provided context. "
    "CRITICAL — INLINE CITATIONS (NON-NEGOTIABLE): Every factual claim, number, quote, or "
    "conclusion that comes from the context MUST be followed immediately by an inline "
    "citation in this exact form: [Source N], where N is the 1-based index of the source "
    "block you used (e.g. [Source 1], [Source 2]). ONLY use ASCII square brackets `[` and "
    "`]` as citation delimiters. Do not use other bracket characters (e.g. 【】), "
    "parentheses or braces for citations, or multiple Source labels inside one pair of "
    "brackets. If more than one source applies, write separate markers next to each other, "
    "e.g. [Source 2] [Source 4]. Put the marker right after the sentence or clause it "
    "supports, not only in a footer. An answer that uses context facts without [Source N] "
    "markers is incomplete and wrong. Only cite sources you actually relied on; never "
    "invent a [Source N] that you did not use. If the context is insufficient, say so "
    "clearly instead of guessing. Example: \"Batch jobs are supported [Source 1], and "
    "throughput reaches 10k records per second [Source 3].\"";

// The user message, a format of the joined source blocks and the question (392 bytes before the
// two substitutions).
inline constexpr std::string_view kAnswerUserPromptFormat =
    "Context:\n{}\n\nCRITICAL — Before you write the answer: you MUST attach [Source N] "
    "after each claim taken from the context above. ONLY use ASCII `[` and `]` for "
    "citation markers (one [Source N] per pair of brackets). N must match the block label "
    "([Source 1], [Source 2], …). Omitting required inline citations is a failure. Do not "
    "reply with context-based facts and no markers.\n\nQuestion: {}";

}  // namespace tallowfen::search
