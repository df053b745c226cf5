-- A chat's avatar lives while anything refers to the chat: its row in the
-- cache or a live addition to a context. Toasts and the global search show
-- it for chats that have left the messenger but are still added.

CREATE OR REPLACE FUNCTION chat_delete_image_cache() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM messenger_added_chat WHERE chat_ref = OLD.id AND deleted = false
    ) THEN
        DELETE FROM image_cache WHERE kind = 'messenger-avatar' AND ref = OLD.id::text;
    END IF;
    RETURN OLD;
END;
$fn$;

-- The row being deleted is still there before the delete; it is left out by
-- its id. Returns OLD so that the BEFORE DELETE goes ahead.
CREATE FUNCTION added_chat_delete_image_cache() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NOT EXISTS (
        SELECT 1 FROM messenger_added_chat
        WHERE chat_ref = OLD.chat_ref AND id <> OLD.id AND deleted = false
    ) AND NOT EXISTS (
        SELECT 1 FROM messenger_chat WHERE id = OLD.chat_ref AND deleted = false
    ) THEN
        DELETE FROM image_cache WHERE kind = 'messenger-avatar' AND ref = OLD.chat_ref::text;
    END IF;
    RETURN OLD;
END;
$fn$;

CREATE TRIGGER added_chat_delete_image_cache_after_soft_delete
    AFTER UPDATE OF deleted ON messenger_added_chat
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION added_chat_delete_image_cache();

CREATE TRIGGER added_chat_delete_image_cache_before_delete
    BEFORE DELETE ON messenger_added_chat
    FOR EACH ROW EXECUTE FUNCTION added_chat_delete_image_cache();
