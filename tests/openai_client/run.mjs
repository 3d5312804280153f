// Drives the agent's local API with the official OpenAI SDK and prints what it saw, one JSON
// object per line, for the test program to judge.
//   node run.mjs <base URL ending in /v1> <model>
import OpenAI from "openai";

const [baseURL, model] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey: "not-needed-locally", maxRetries: 0, timeout: 20000 });
const emit = (record) => process.stdout.write(JSON.stringify(record) + "\n");

try {
  const models = await client.models.list();
  emit({ step: "models", ids: models.data.map((m) => m.id) });

  const completion = await client.chat.completions.create({
    model,
    messages: [{ role: "user", content: "Say hello" }],
  });
  emit({ step: "completion", content: completion.choices[0].message.content, usage: completion.usage });

  const started = performance.now();
  const stream = await client.chat.completions.create({
    model,
    stream: true,
    messages: [{ role: "user", content: "Count" }],
  });
  const chunks = [];
  for await (const chunk of stream) {
    chunks.push({ at: performance.now() - started, content: chunk.choices[0]?.delta?.content ?? null });
  }
  emit({ step: "stream", chunks });
} catch (error) {
  emit({ step: "error", message: String(error), status: error.status ?? null });
  process.exitCode = 1;
}
