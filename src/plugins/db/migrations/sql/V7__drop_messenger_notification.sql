-- Messenger notifications are no longer stored; their rows are dropped with the table.

DROP TRIGGER added_chat_delete_notifications_after_soft_delete ON messenger_added_chat;
DROP FUNCTION added_chat_delete_notifications();

CREATE OR REPLACE FUNCTION context_delete_local_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM stage WHERE id = NEW.id;
    RETURN NULL;
END;
$fn$;

-- Its pool trigger goes with it.
DROP TABLE messenger_notification;
