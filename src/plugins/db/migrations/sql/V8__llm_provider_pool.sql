-- Providers and agents are shown live; neither is scoped by a context.

SELECT pool_change_attach_table('public.llm_provider'::regclass, 'pool.llmProvider', false,
    'id', '', ARRAY['id', 'name', 'endpoint', 'api_key_ref', 'created_at', 'updated_at']::text[]);

SELECT pool_change_attach_table('public.ai_agent'::regclass, 'pool.aiAgent', false,
    'id', '',
    ARRAY['id', 'provider_id', 'name', 'model', 'system_prompt', 'temperature', 'max_tool_turns', 'created_at',
          'updated_at']::text[]);
