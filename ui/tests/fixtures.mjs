// Canned results of the application's commands, shaped as the core writes them.

export const TOOLS = [
  { id: 'claude-code', name: 'Claude Code', command: 'claude', installed: true },
  { id: 'codex', name: 'Codex CLI', command: 'codex', installed: false },
  { id: 'hermes', name: 'Hermes Agent', command: 'hermes', installed: true },
];

export const CONNECTION = {
  tool: 'claude-code',
  tool_name: 'Claude Code',
  command: 'claude',
  model: 'claude-sonnet-4-5',
  own_home: false,
  conflicts: [],
};

export function snapshot(over = {}) {
  return {
    lang: null,
    linked: true,
    email: 'n***@example.com',
    stored_in: 'keychain',
    tools: TOOLS,
    connection: null,
    health: null,
    failures: 0,
    relay_port: 47821,
    installed: false,
    ...over,
  };
}

export const connected = (over = {}) =>
  snapshot({ connection: CONNECTION, installed: true, health: { state: 'connected', balance_micro: 12500000, unlimited: false }, ...over });

export function choice(slug, name, provider, task, perDollar, prices = [3000000, 15000000]) {
  return {
    slug,
    name,
    provider,
    input_price: prices[0],
    output_price: prices[1],
    cache_pricing: null,
    description: null,
    estimate: { task_micro: task, tasks_per_dollar: perDollar },
  };
}

// Ordered as the core orders them for Claude Code: its own provider first, then the others by
// their cheapest model; five companies, one unknown to the page and one whose cheapest is free.
export const CHOICES = [
  choice('claude-haiku-4-5', 'Claude Haiku 4.5', 'anthropic', 54000, 18518, [1000000, 5000000]),
  choice('claude-sonnet-4-5', 'Claude Sonnet 4.5', 'anthropic', 162000, 6172),
  choice('claude-opus-4-1', 'Claude Opus 4.1', 'anthropic', 810000, 1234, [15000000, 75000000]),
  choice('deepseek-chat', 'DeepSeek Chat', 'deepseek', 0, 0, [0, 0]),
  choice('deepseek-reasoner', 'DeepSeek Reasoner', 'deepseek', 12300, 81300, [280000, 420000]),
  choice('acme-coder', 'Acme Coder', 'acme', 80, 12500, [1000, 2000]),
  choice('gpt-5-mini', 'GPT-5 mini', 'openai', 13500, 74074, [250000, 2000000]),
  choice('gemini-2.5-pro', 'Gemini 2.5 Pro', 'google', 67500, 14814, [1250000, 10000000]),
];

export function modelList(choices = CHOICES) {
  return { choices, input_tokens: 30000, cached_tokens: 20000, output_tokens: 3000 };
}

export const STARTED = {
  device_code: 'dc-1',
  user_code: 'WXYZ-2048',
  verification_url: 'https://velmora.net/device?code=WXYZ-2048#approve',
  interval: 5,
  expires_in: 900,
};
