-- Added chats become synced contacts: each carries its chat's identity and
-- descriptor, so it no longer needs the chat in the local cache.

ALTER TABLE messenger_added_chat
    ADD COLUMN messenger MESSENGER_VARIANT,
    ADD COLUMN auth_id TEXT,
    ADD COLUMN chat_id TEXT,
    ADD COLUMN title TEXT,
    ADD COLUMN url TEXT;

-- The foreign key still holds here, so every added chat finds its chat.
UPDATE messenger_added_chat a
SET messenger = c.messenger,
    auth_id = c.auth_id,
    chat_id = c.chat_id,
    title = coalesce(c.data ->> 'title', ''),
    url = c.data ->> 'url'
FROM messenger_chat c
WHERE c.id = a.chat_ref;

ALTER TABLE messenger_added_chat
    ALTER COLUMN messenger SET NOT NULL,
    ALTER COLUMN auth_id SET NOT NULL,
    ALTER COLUMN chat_id SET NOT NULL,
    ALTER COLUMN title SET NOT NULL;

-- The server has never seen these; they go as inserts. Anonymous data is
-- sent once it is adopted at sign-in, and a deleted context's chats not at all.
UPDATE messenger_added_chat a
SET "new" = true,
    sent_to_server = false
FROM context c
WHERE c.id = a.context_id AND c.user_id IS NOT NULL AND c.deleted = false AND a.deleted = false;

-- Keeps the copies in step with what the messenger page reports; through the
-- tracking trigger a rename reaches the server for every context.
CREATE FUNCTION messenger_chat_fanout_descriptor() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    UPDATE messenger_added_chat
    SET title = coalesce(NEW.data ->> 'title', ''),
        url = NEW.data ->> 'url'
    WHERE chat_ref = NEW.id
      AND deleted = false
      AND (title IS DISTINCT FROM coalesce(NEW.data ->> 'title', '')
           OR url IS DISTINCT FROM NEW.data ->> 'url');
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER messenger_chat_fanout_descriptor_trigger
    AFTER INSERT OR UPDATE ON messenger_chat
    FOR EACH ROW EXECUTE FUNCTION messenger_chat_fanout_descriptor();

-- An added chat outlives the chat's row in the cache.
ALTER TABLE messenger_added_chat DROP CONSTRAINT messenger_added_chat_chat_ref_fkey;

CREATE FUNCTION context_delete_messenger_added_chat() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM messenger_added_chat WHERE context_id = NEW.id AND deleted = false;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER context_delete_messenger_added_chat_after_soft_delete
    AFTER UPDATE OF deleted ON context
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_delete_messenger_added_chat();

-- The global search now finds chats by their added copies.
CREATE INDEX messenger_added_chat_title_trgm_idx ON messenger_added_chat USING gin (title gin_trgm_ops)
    WHERE deleted = false;
DROP INDEX messenger_chat_title_trgm_idx;

SELECT client_sync_attach_table('public.messenger_added_chat'::regclass,
    ARRAY['context_id', 'chat_ref', 'messenger', 'auth_id', 'chat_id', 'title', 'url']::text[]);

SELECT pool_change_attach_table('public.messenger_added_chat'::regclass, 'pool.messengerAddedChat.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'chat_ref', 'messenger', 'auth_id', 'chat_id', 'title', 'url',
          'updated_at']::text[]);
