-- Messages carry their chat's context so the live pool can scope them. The
-- column is filled before NOT NULL, or a database holding messages would fail.

ALTER TABLE ai_chat_message ADD COLUMN context_id UUID;

UPDATE ai_chat_message AS message
   SET context_id = chat.context_id
  FROM ai_chat AS chat
 WHERE chat.id = message.chat_id;

ALTER TABLE ai_chat_message ALTER COLUMN context_id SET NOT NULL;
ALTER TABLE ai_chat_message ADD CONSTRAINT ai_chat_message_context_fk
    FOREIGN KEY (context_id) REFERENCES context (id) ON DELETE CASCADE;

CREATE INDEX ai_chat_context_created_idx ON ai_chat (context_id, created_at);
CREATE INDEX ai_chat_message_context_idx ON ai_chat_message (context_id);

SELECT pool_change_attach_table('public.ai_chat'::regclass, 'pool.aiChat.byContext', false,
    'id', 'context_id', ARRAY['id', 'context_id', 'agent_id', 'title', 'created_at', 'updated_at']::text[]);

SELECT pool_change_attach_table('public.ai_chat_message'::regclass, 'pool.aiChatMessage.byContext', false,
    'id', 'context_id', ARRAY['id', 'context_id', 'chat_id', 'role', 'content', 'created_at']::text[]);
